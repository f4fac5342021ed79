#!/bin/bash
# Builds the Debian package from a build directory, as "make package" does but
# into a directory of its own, and runs lintian on it. Every tag of severity
# error or warning fails, printed with its place; overrides live in
# packaging/debian/lintian-overrides, each with its reason.
#   tests/checks/lintian-package.sh <build dir>
set -euo pipefail
build_dir=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$out" -D CPACK_OUTPUT_FILE_PREFIX="$out" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; echo "cpack failed" >&2; exit 1; }
deb=$(find "$out" -maxdepth 1 -name 'kivox_*.deb' -print -quit)
[ -n "$deb" ] || { cat "$out/cpack.log" >&2; echo "cpack made no package" >&2; exit 1; }

echo "lintian $(lintian --version | awk '{ print $2 }') on $(basename "$deb"):"
# Root is what CI runs as; lintian only warns about it on standard error.
lintian --fail-on error,warning --display-info --show-overrides "$deb" 2>&1 |
  grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 ||
  { echo "lintian: errors or warnings above (E: or W:) fail the package" >&2; exit 1; }
echo "lintian: no error, no warning"

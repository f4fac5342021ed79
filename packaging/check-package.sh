#!/bin/bash
# Builds the Debian package as "make package" does and checks what it holds.
# Too slow for every test run: run it by hand after changing the packaging.
#   packaging/check-package.sh [build dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

make package BUILD_DIR="$build_dir"
# The newest package, should older versions lie beside it.
deb=$(find "$build_dir" -maxdepth 1 -name 'kivox_*.deb' -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
echo "== $deb"
dpkg-deb -c "$deb"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for path in \
    ./usr/sbin/kivoxd \
    ./usr/bin/kivostat \
    ./usr/lib/systemd/system/kivoxd.service \
    ./usr/share/man/man8/kivoxd.8.gz \
    ./usr/share/man/man1/kivostat.1.gz \
    ./usr/share/doc/kivox/copyright \
    ./usr/share/doc/kivox/changelog.Debian.gz \
    ./usr/share/kivox/kivoxd.conf \
    ./usr/share/kivox/xroomlist.txt \
    ./usr/share/kivox/kivostat.conf; do
  grep -qxF "$path" <<<"$contents" || fail "$path is not in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
for package in adduser libncurses6; do
  grep -qw "$package" <<<"$depends" || fail "Depends lacks $package: $depends"
done

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "no executable $script"
  sh -n "$control/$script" || fail "$script does not parse"
done

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/kivoxd.service)
grep -qx 'ExecStart=/usr/sbin/kivoxd' <<<"$unit" || fail "the unit does not start /usr/sbin/kivoxd"

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "package OK"

#!/bin/bash
# Installs the build into a scratch prefix and asks systemd about the unit
# there: "verify" must say nothing, and the offline security rating must stay
# at or under 1.5 (systemd-analyze counts in tenths for --threshold).
#   tests/checks/systemd-unit.sh <build dir>
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/kivoxd.service

echo "systemd-analyze verify $unit:"
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$verify" >&2; exit 1; }
if [ -n "$verify" ]; then echo "$verify" >&2; exit 1; fi
echo "  clean"

security=$(systemd-analyze security --offline=yes --threshold=15 "$unit" 2>&1) && status=0 || status=$?
echo "$security" | grep -v '^✓' || true
if [ "$status" -ne 0 ]; then
  echo "systemd-analyze security: the unit's exposure is above 1.5 (the ✗ lines above are what it may still do)" >&2
  exit 1
fi

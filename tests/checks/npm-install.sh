#!/bin/bash
# Installs the pinned npm checkers (package-lock.json beside this script) into
# <build dir>/npm with "npm ci", unless the same lock is installed there.
#   tests/checks/npm-install.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/npm" && pwd)
target=$1/npm
if [ -d "$target/node_modules" ] && cmp -s "$here/package-lock.json" "$target/package-lock.json"; then
  echo "npm checkers already installed in $target"
  exit 0
fi
rm -rf "$target"
mkdir -p "$target"
cp "$here/package.json" "$here/package-lock.json" "$target/"
cd "$target"
npm ci --no-audit --no-fund --loglevel=error </dev/null

#!/bin/bash
# Lints the plane's OpenAPI document with Redocly's recommended rules, from the
# pinned npm checkers in <build dir>/npm. Each problem is printed with its
# line, column and rule; any error or warning fails.
#   tests/checks/openapi-lint.sh <source dir> <build dir>
set -euo pipefail
document=$1/web/openapi.json
redocly=$2/npm/node_modules/.bin/redocly
[ -x "$redocly" ] || { echo "$redocly is missing: check.npm_install installs it" >&2; exit 1; }
# No telemetry and no look-up of newer releases: the tests stay offline.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
"$redocly" lint --format=stylish --max-problems=1000 "$document" 2>&1 |
  sed '/^\s*[║╔╚]/d'
status=${PIPESTATUS[0]}
# Warnings do not change redocly's exit code; they fail here too.
if [ "$status" -ne 0 ] || "$redocly" lint --format=stylish "$document" 2>&1 | grep -qE '^\s+[0-9]+:[0-9]+\s+warning'; then
  echo "redocly lint: $document has the problems above" >&2
  exit 1
fi

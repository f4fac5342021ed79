#!/bin/bash
# Runs shellcheck on every shell script of the tree: files ending in .sh and files
# whose first line starts a POSIX shell or bash. Its findings name the rule
# (SC number), the file and the line; any finding fails.
#   tests/checks/shellcheck-tree.sh <source dir>
set -euo pipefail
cd "$1"

scripts=()
while IFS= read -r -d '' file; do
  case "$file" in
    *.sh) scripts+=("$file"); continue ;;
  esac
  if head -c 64 "$file" | head -n 1 | grep -qE '^#!\s*(/usr)?/bin/(env\s+)?(ba|da)?sh\b'; then
    scripts+=("$file")
  fi
done < <(find . \( -name .git -o -name 'build*' -o -name node_modules -o -name Testing \) -prune \
                -o -type f -print0 | sort -z)

[ "${#scripts[@]}" -gt 0 ] || { echo "no shell scripts found under $1" >&2; exit 1; }
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') on ${#scripts[@]} scripts:"
printf '  %s\n' "${scripts[@]}"
shellcheck --format=gcc "${scripts[@]}"
echo "shellcheck: clean"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tree is Apache-2.0 throughout: LICENSE holds the licence's text, and
# every source file of the kinds below names it in an SPDX line near its top
# (after a #! line, or the doctype of a page). Run on the files git knows,
# or on every file under the tree outside build directories when it is not
# a git work tree.
#   licence_case.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
grep -q 'Apache License' LICENSE && grep -q 'Version 2.0, January 2004' LICENSE ||
  { echo "LICENSE is not the Apache License 2.0"; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z; }
else
  list() { find . -name 'build*' -prune -o -name node_modules -prune -o -type f -print0 | sed -z 's|^\./||'; }
fi
missing=0
while IFS= read -r -d '' f; do
  case "$f" in
    fuzz/corpus/* | fuzz/crashers/* | tests/data/* | web/tests/data/*) continue ;;
    *.c | *.cpp | *.h | *.hpp | *.js | *.mjs | *.py | *.pyi | *.sh | *.cmake | *.cmake.in | \
      */CMakeLists.txt | CMakeLists.txt | *.css | *.html) ;;
    *) continue ;;
  esac
  [ -L "$f" ] && continue
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0'; then
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done < <(list)
[ "$missing" -eq 0 ] || { echo "$missing files without the licence's SPDX line"; exit 1; }
echo "licence: ok"

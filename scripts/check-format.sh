#!/usr/bin/env bash
# Checks the layout of the tree's C and C++ files with clang-format, changing nothing: each file
# against the .clang-format nearest to it (the root's, or the own ones of externals/gostcard,
# plugin/kit, plugin/npapi, tests/browser and tests/softtoken).
#
#   scripts/check-format.sh          check; prints the files that would change, exits 1 if any
#   scripts/check-format.sh --list   prints the files the check covers and exits
#   scripts/check-format.sh --diff   as the check, and shows each change clang-format would make
#
# Covered: the files git knows under src, externals, plugin, platform, tests and bench with the
# endings .c .cc .cpp .cxx .h .hh .hpp. Left out:
# - build folders and anything else git does not know (generated files live there);
# - templates from which the build generates sources (*.in, e.g. tests/browser/host/prelude.h.in,
#   whose @...@ placeholders are not C++), through the endings above;
# - the paths in EXCLUDED below (third-party files; none at present).
# CLANG_FORMAT names another clang-format program (default: clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
FOLDERS=(src externals plugin platform tests bench)
# Path prefixes that are not ours to lay out (third-party or generated files kept in git).
EXCLUDED=()

mode=check
case "${1:-}" in
  "") ;;
  --list) mode=list ;;
  --diff) mode=diff ;;
  *) echo "usage: $0 [--list|--diff]" >&2; exit 2 ;;
esac

files=()
while IFS= read -r -d '' f; do
  for prefix in "${EXCLUDED[@]}"; do
    [[ $f == "$prefix"* ]] && continue 2
  done
  files+=("$f")
done < <(git ls-files -z -- "${FOLDERS[@]}" | grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp)$')

if [[ $mode == list ]]; then
  printf '%s\n' "${files[@]}"
  exit 0
fi
command -v "$CLANG_FORMAT" >/dev/null || { echo "$CLANG_FORMAT is not installed" >&2; exit 2; }

changed=()
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    changed+=("$f")
    if [[ $mode == diff ]]; then
      "$CLANG_FORMAT" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
    fi
  fi
done

if ((${#changed[@]} > 0)); then
  printf '%s\n' "${changed[@]}"
  echo "${#changed[@]} of ${#files[@]} files differ from their clang-format layout ($("$CLANG_FORMAT" --version))" >&2
  exit 1
fi
echo "${#files[@]} files laid out as clang-format does"

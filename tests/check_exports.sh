#!/usr/bin/env bash
# Usage: check_exports.sh MODULE EXPECTED_LIST
# Fails unless the module's defined dynamic symbols (functions and data, not the linker's
# own markers) are exactly the names in EXPECTED_LIST.
set -euo pipefail
module=$1; expected=$2
actual=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' | sort -u)
want=$(grep -v '^\s*\(#\|$\)' "$expected" | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exports of $module differ from $expected:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exports of $(basename "$module") match ($(echo "$want" | wc -l) symbols)"

#!/bin/bash
# Counts what one bare signature does in the core library and the engine, on an instrumented build.
#
#   scripts/trace-sign.sh <source-folder> <build-folder>
#
# Configures <build-folder> from <source-folder> with -finstrument-functions (code from /usr/ left
# out), builds libzyb.so, scrivet, gostcard.so, softgost.so and the driver scripts/trace-sign/
# trace_sign.cpp (added to that build only, outside the project's own targets and CTest), then
# runs the driver: a token store with one key, a warm-up zyb_sign (ZYB_SIGN_SIMPLE), and a second
# zyb_sign traced from its call to its return on the calling thread (entries on other threads, the
# log writer's, depend on timing: only their number is shown). Printed:
#   functions entered    distinct functions of <source-folder> entered (a function per module)
#   source files touched distinct source files those functions are defined in
#   core->engine         entries of a gostcard.so function whose innermost instrumented caller
#                        frame on the same thread is in libzyb.so
#   zyb_engine entries   entries of the core's zyb_engine()
#   ladders              lines of src/ matching 'if (result == 0' (grep -c, summed)
# The entered functions (entries, entries from the core, module, file, name) are left in
# <build-folder>/trace-work/functions.txt.
set -euo pipefail
if [ $# -ne 2 ] || [ ! -f "$1/src/zyb_sign.cpp" ]; then
  echo "usage: $0 <source-folder> <build-folder>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$1" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
flags="-finstrument-functions -finstrument-functions-exclude-file-list=/usr/"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_PROJECT_zyb_INCLUDE=$here/trace-sign/trace_sign.cmake" >"$build/trace-configure.log"
cmake --build "$build" -j3 --target trace_sign >"$build/trace-build.log" || {
  tail -30 "$build/trace-build.log" >&2
  exit 1
}
work="$build/trace-work"
rm -rf "$work"
mkdir -m 700 "$work"
other=$("$build/testbin/trace_sign" "$src" "$work")
list="$work/functions.txt"
sum() { awk -F'\t' "$1 { s += \$$2 } END { print s + 0 }" "$list"; }
# grep answers 1 when no file has a ladder: not a failure here.
ladders=$({ grep -rc 'if (result == 0' "$src/src" || true; } | awk -F: '{ s += $NF } END { print s + 0 }')
echo "source $src ($(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?'))"
printf '%-22s %s\n' "functions entered" "$(cut -f3,5 "$list" | sort -u | wc -l) ($(sum '' 1) entries)" \
  "source files touched" "$(cut -f4 "$list" | sort -u | wc -l)" \
  "core->engine" "$(sum '' 2)" \
  "zyb_engine entries" "$(sum '$3 ~ /^libzyb\.so/ && $5 ~ /^zyb_engine\(.*\)$/ && $5 !~ /\)::/' 1)" \
  "ladders" "$ladders"
awk -F'\t' '!f[$3 FS $5]++ { n[$3]++ } !g[$3 FS $4]++ { m[$3]++ }
  END { for (k in n) printf "  %-20s %d functions, %d files\n", k, n[k], m[k] }' "$list" | sort
echo "  other threads        $other entries (not counted above)"

#!/usr/bin/env bash
# Runs the fuzz targets for longer than CTest's regression runs: each target in turn, for the
# given time, on a working corpus that starts as a copy of its seeds (corpus/<name>/) and keeps
# what the fuzzer finds. A crash, leak, timeout or failed check stops that target, and its input
# is kept as an artifact file; the script then ends with status 1 and lists them.
#
#   tests/fuzz/run.sh [-t seconds per target] [-b sanitizer build folder] [target ...]
#
# Defaults: 300 seconds, build-sanitize/ (scripts/test-sanitize.sh makes it), every target built
# there. Working corpora and artifacts: <build>/fuzz-runs/<target>/. To keep a found input as a
# regression seed, copy it into corpus/<target>/ (after fixing what it showed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=300
build="$root/build-sanitize"
while getopts "t:b:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bin="$build/testbin/fuzz"
if [ "$#" -eq 0 ]; then
  set -- $(cd "$bin" 2>/dev/null && ls fuzz_* | sed 's/^fuzz_//')
fi
if [ "$#" -eq 0 ]; then
  echo "no fuzz targets in $bin: build the sanitizer build with clang first (scripts/test-sanitize.sh)" >&2
  exit 2
fi

failed=()
for name in "$@"; do
  work="$build/fuzz-runs/$name"
  mkdir -p "$work/corpus"
  cp -n "$here/corpus/$name/"* "$work/corpus/" 2>/dev/null || true
  echo "==== fuzz_$name for ${seconds}s (corpus $work/corpus)"
  if ! (cd "$work" && TEST_WORK_DIR="$work" LSAN_OPTIONS="suppressions=$root/tests/lsan-suppressions.txt:print_suppressions=0" \
        "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" \
        >"$work/fuzz.log" 2>&1); then
    failed+=("$name")
    tail -n 40 "$work/fuzz.log"
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work/fuzz.log" || true
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "findings in: ${failed[*]}" >&2
  ls "$build"/fuzz-runs/*/{crash,leak,timeout,oom}-* 2>/dev/null || true
  exit 1
fi
echo "no findings"

#!/usr/bin/env bash
# Each fuzz target, stopped by SIGABRT (as a failed FUZZ_CHECK stops it) while it fuzzes, keeps
# the input it was running as a "crash-" file: libFuzzer's own handler took the signal, whatever
# the target's set-up installed (the log library installs handlers of its own when it opens a log).
#
#   crash_kept_test.sh <folder of the fuzz_* targets> <work folder>
set -u
bin=$(cd "$1" && pwd)
mkdir -p "$2/crash-kept"
work=$(cd "$2/crash-kept" && pwd)
rm -rf "${work:?}"/*
# A sanitizer's output goes to the standard error stream here: the stack trace that libFuzzer's
# handler prints is expected, no finding.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:log_path=stderr"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:log_path=stderr"

# One run of a target stopped by SIGABRT once it fuzzes; sets `outcome` to kept, lost, stuck or
# no-start. The signal comes from outside, at any moment: one that lands while the target is in
# the allocator leaves libFuzzer's handler waiting for the allocator's lock ("stuck"; a failed
# FUZZ_CHECK aborts at a point of its own, never there), and the run is made again.
run_once() {
  local target="$1" dir="$2"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  (cd "$dir" && exec env TEST_WORK_DIR="$dir" "$target" -max_total_time=300 -artifact_prefix="$dir/" "$dir/corpus" \
    >"$dir/fuzz.log" 2>&1) &
  local pid=$!
  # libFuzzer reports INITED once the set-up is done and it has run its first inputs.
  for _ in $(seq 600); do
    grep -q "INITED" "$dir/fuzz.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "INITED" "$dir/fuzz.log"; then
    outcome=no-start
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  kill -ABRT "$pid"
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    outcome=stuck
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  wait "$pid" 2>/dev/null
  if compgen -G "$dir/crash-*" >/dev/null && grep -q "libFuzzer: deadly signal" "$dir/fuzz.log"; then
    outcome=kept
  else
    outcome=lost
  fi
}

status=0
for target in "$bin"/fuzz_*; do
  name="${target##*/fuzz_}"
  dir="$work/$name"
  outcome=stuck
  for _ in 1 2 3; do
    run_once "$target" "$dir"
    [ "$outcome" = stuck ] || break
  done
  case "$outcome" in
    kept) echo "fuzz_$name: input kept" ;;
    lost)
      echo "fuzz_$name: SIGABRT ended the run without libFuzzer keeping its input"
      tail -n 20 "$dir/fuzz.log"
      status=1
      ;;
    *)
      echo "fuzz_$name: $outcome"
      tail -n 20 "$dir/fuzz.log"
      status=1
      ;;
  esac
done
exit "$status"

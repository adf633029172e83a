#!/usr/bin/env bash
# scripts/sanitizer-findings.sh against the sanitizer runtime's own reports: the leak checker's
# notice in a forked child (whose parent had another thread running) is no finding, with or without
# the program's name in the report; a leak in that child is one.
#
#   findings_test.sh <sanitizer_fork_probe> <findings script> <work folder>
set -u
probe="$1"
findings="$2"
work="$3/sanitizer-findings"
failed=0

# Runs the probe with its reports in a folder of its own (never the run's reports folder, which a
# planted leak would fail) and checks what the findings script says of them.
check() {
  local mode="$1" exe_name="$2" want="$3"
  local dir="$work/$mode-$exe_name"
  rm -rf "$dir"
  mkdir -p "$dir"
  # Every runtime's options are set anew: the run's UBSAN_OPTIONS names the run's reports folder,
  # and its log_path would override the one given here in ASAN_OPTIONS.
  local options="halt_on_error=1:exitcode=86:log_path=$dir/report:log_exe_name=$exe_name"
  ASAN_OPTIONS="$options:detect_leaks=1" UBSAN_OPTIONS="$options" LSAN_OPTIONS="$options" "$probe" "$mode"
  local probe_rc=$?
  if ! compgen -G "$dir/report*" >/dev/null; then
    echo "FAIL $mode (log_exe_name=$exe_name): the runtime wrote no report (probe exited $probe_rc)"
    failed=1
    return
  fi
  local rc=0
  "$findings" "$dir" >"$dir/out" 2>&1 || rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $mode (log_exe_name=$exe_name): the findings script exited $rc, not $want:"
    cat "$dir/out"
    failed=1
  else
    echo "ok $mode (log_exe_name=$exe_name): exit $rc"
  fi
}

check notice 0 0
check notice 1 0
check leak 1 1
exit "$failed"

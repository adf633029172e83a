#!/usr/bin/env bash
# The sanitizer build: everything built with clang, AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer into build-sanitize/, then the whole test suite and the fuzz targets'
# regression runs over their seed corpora (tests/fuzz) under CTest.
#
# Every finding fails the run: a sanitized process stops at its first finding with a non-zero
# exit status, and its report is written into build-sanitize/sanitizer-reports/, which must hold
# no finding (so a finding in a child process whose status a test does not look at fails too).
#
#   scripts/test-sanitize.sh            build and run (after scripts/install-deps.sh)
#   ZYB_JOBS=2 scripts/test-sanitize.sh    fewer parallel jobs
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-sanitize"
jobs="${ZYB_JOBS:-$(nproc)}"

# Unoptimised with line tables only: on two cores this builds in about half the time of -O1 with
# full debug information, and the sanitized suite still runs in well under a minute.
flags="-O0 -gline-tables-only"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DZYB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags"
cmake --build "$build" -j "$jobs"

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Each report's name holds the program's name and the process number: report.<program>.<pid>.
options="halt_on_error=1:exitcode=86:log_path=$reports/report:log_exe_name=1"
export ASAN_OPTIONS="$options:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$options:print_stacktrace=1"
# Leaks inside libraries that are not ours (never a function of this project).
export LSAN_OPTIONS="suppressions=$here/tests/lsan-suppressions.txt:print_suppressions=0"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=$?

# A child forked while another thread of its parent was running (the log library's writer within a
# batch, which a fork does not wait for) inherits that thread's record in the leak checker, though
# not the thread. When the child ends through exit, the leak check says so and goes on; a leak it
# then finds is a report of its own. A report that holds nothing but that notice is no finding.
unsuspended='^==[0-9]+==Running thread [0-9]+ was not suspended\. False leaks are possible\.$'
findings=0
if compgen -G "$reports/report*" >/dev/null; then
  for f in "$reports"/report*; do
    if ! grep -qvE "$unsuspended" "$f"; then
      echo "==== leak checker's notice, no finding: $f: $(cat "$f")"
      continue
    fi
    echo "==== sanitizer report $f"
    cat "$f"
    findings=1
  done
fi
if [ "$findings" = 1 ]; then
  echo "sanitizer findings: see the reports above" >&2
  status=1
fi
exit "$status"

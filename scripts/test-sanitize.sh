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

"$here/scripts/sanitizer-findings.sh" "$reports" || status=1
exit "$status"

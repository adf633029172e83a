#!/usr/bin/env bash
# Builds everything (scripts/build.sh) and runs the whole test suite under CTest: against the
# 64-bit build, against the i386 build, and in the sanitizer build with the fuzz targets'
# regression runs (scripts/test-sanitize.sh). Ends with one line per suite and a total.
#
# The i386 suite runs as the host allows (scripts/i386-host.sh finds out with a tiny i386
# program):
# - natively, when the kernel runs i386 programs: the whole suite;
# - under Debian's qemu-user, when it does not: scripts/i386-host.sh registers qemu-i386 for
#   i386 programs through binfmt_misc for this run (root; removed again at the end), and the
#   tests that cannot run under an emulator are left out by name, each with its reason;
# - not at all, when neither works: one line says why.
# The exit status counts only the tests that ran: a host's lack never fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$here/scripts/build.sh"

# Tests of the i386 build that cannot run under qemu-user, as CTest name patterns with the reason
# for each. (Natively every test runs.)
QEMU_LEFT_OUT=(
  '^(PluginPage\.KeptListsAreReleasedWithTheirTexts|PluginPage\.CertificatesOfTheHandleTableAreReleased|Varnock\.EitherModuleGoesUnderValgrind)$'
  'valgrind cannot run an emulated i386 program'
)
# The AddressSanitizer program of the engine log tests runs under qemu-user with its leak check
# off (LeakSanitizer stops the process with ptrace at exit, which an emulated process cannot
# take); every other check of it stays on. Its CTest command reads this variable.
QEMU_NO_LEAK_CHECK='asan.scrivet_tests'

status=0
summaries=()
total_passed=0
total_failed=0
total_skipped=0

# Reads CTest's closing line ("N% tests passed, F tests failed out of T") and its list of tests
# that skipped themselves ("(Skipped)") from a log: passed, failed, skipped.
ctest_counts() {
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "0 0 0"
    return
  fi
  local failed all skipped
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$1" || true)
  echo "$((all - failed - skipped)) $failed $skipped"
}

# summary NAME LOG RC [SKIPPED REASON]: the suite's line; a run without CTest's closing line
# (it did not start, or broke off) fails.
summary() {
  local name=$1 log=$2 rc=$3 skipped=${4:-0} why=${5:-}
  local passed failed self_skipped
  read -r passed failed self_skipped < <(ctest_counts "$log")
  skipped=$((skipped + self_skipped))
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  [ "$rc" -eq 0 ] || status=1
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  local line="$name: $passed passed, $failed failed, $skipped skipped"
  [ -z "$why" ] || line="$line ($why)"
  summaries+=("$line")
}

for build in build build32; do
  log="$here/$build/test-run.log"
  if [ "$build" = build32 ]; then
    # shellcheck source=i386-host.sh
    source "$here/scripts/i386-host.sh"
    i386_host_setup
    case "$I386_MODE" in
      native)
        echo "== tests of build32 (i386 programs run natively)"
        ;;
      emulated)
        echo "== tests of build32 (i386 programs run under $I386_EMULATOR)"
        exclude=""
        left_out=0
        for ((i = 0; i < ${#QEMU_LEFT_OUT[@]}; i += 2)); do
          exclude="${exclude:+$exclude|}${QEMU_LEFT_OUT[i]}"
          while read -r name; do
            echo "left out under qemu-user: $name: ${QEMU_LEFT_OUT[i + 1]}"
            left_out=$((left_out + 1))
          done < <(cd "$here/build32" && ctest -N -R "${QEMU_LEFT_OUT[i]}" |
            sed -nE 's/^ *Test +#[0-9]+: //p')
        done
        echo "under qemu-user without its leak check: $QEMU_NO_LEAK_CHECK: LeakSanitizer cannot stop an emulated process"
        rc=0
        (cd "$here/build32" && ZYB_ASAN_LEAK_CHECK=0 ctest --output-on-failure -j "$jobs" \
          --timeout 1800 -E "$exclude") 2>&1 | tee "$log" || rc=$?
        summary "build32 (i386, qemu-user)" "$log" "$rc" "$left_out" \
          "left out: cannot run under qemu-user; $QEMU_NO_LEAK_CHECK without its leak check"
        continue
        ;;
      *)
        echo "== tests of build32 skipped: $I386_REASON"
        summaries+=("build32 (i386): skipped, $I386_REASON")
        continue
        ;;
    esac
  else
    echo "== tests of $build"
  fi
  rc=0
  (cd "$here/$build" && ctest --output-on-failure -j "$jobs" --timeout 600) 2>&1 | tee "$log" || rc=$?
  summary "$build" "$log" "$rc"
done

echo "== tests of build-sanitize"
mkdir -p "$here/build-sanitize"
log="$here/build-sanitize/test-run.log"
rc=0
"$here/scripts/test-sanitize.sh" 2>&1 | tee "$log" || rc=$?
summary "build-sanitize" "$log" "$rc"

echo "== summary"
printf '%s\n' "${summaries[@]}"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$status"

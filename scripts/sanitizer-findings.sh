#!/usr/bin/env bash
# Shows the sanitizers' reports in a folder and exits 1 when one of them holds a finding, else 0.
#
#   scripts/sanitizer-findings.sh <reports folder>
#
# A child forked while another thread of its parent was running (the log library's writer within a
# batch, which a fork does not wait for) inherits that thread's record in the leak checker, though
# not the thread. When the child ends through exit, the leak check says so and goes on; a leak it
# then finds is a report of its own. A report that holds nothing but that notice is no finding.
# (A report's lines begin "==<pid>==", or "==<program>==<pid>==" with log_exe_name.)
set -euo pipefail
reports="$1"
unsuspended='^==([^=]+==)?[0-9]+==Running thread [0-9]+ was not suspended\. False leaks are possible\.$'
findings=0
shopt -s nullglob
for f in "$reports"/report*; do
  if ! grep -qvE "$unsuspended" "$f"; then
    echo "==== leak checker's notice, no finding: $f: $(cat "$f")"
    continue
  fi
  echo "==== sanitizer report $f"
  cat "$f"
  findings=1
done
if [ "$findings" = 1 ]; then
  echo "sanitizer findings: see the reports above" >&2
  exit 1
fi

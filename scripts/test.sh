#!/usr/bin/env bash
# Builds everything (scripts/build.sh) and runs the whole test suite under CTest, against the
# 64-bit build and then against the i386 build; then the same suite, with the fuzz targets'
# regression runs, in the sanitizer build (scripts/test-sanitize.sh). Fails when any fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
status=0
for build in build build32; do
  echo "== tests of $build"
  (cd "$here/$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1
done
echo "== tests of build-sanitize"
"$here/scripts/test-sanitize.sh" || status=1
exit "$status"

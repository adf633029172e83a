#!/usr/bin/env bash
# Builds everything (scripts/build.sh) and runs the whole test suite under CTest; then the same
# suite, with the fuzz targets' regression runs, in the sanitizer build (scripts/test-sanitize.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
cd "$here/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
"$here/scripts/test-sanitize.sh"

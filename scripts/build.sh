#!/usr/bin/env bash
# Installs the dependencies (Debian 12) and builds every deliverable into build/zyb-plugin/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$here/build" -j "$(nproc)"
echo "plug-in folder: $here/build/zyb-plugin"

#!/usr/bin/env bash
# Installs the dependencies (Debian 12) and builds every deliverable twice: the 64-bit build into
# build/zyb-plugin/ (npZybPlugin64.so for 64-bit browsers) and the i386 build into
# build32/zyb-plugin/ (npZybPlugin.so for 32-bit browsers), each with its tests and test stand-ins.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$here/build" -j "$(nproc)"
cmake -S "$here" -B "$here/build32" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/i386-linux-gnu.cmake"
cmake --build "$here/build32" -j "$(nproc)"
echo "plug-in folders: $here/build/zyb-plugin (64-bit), $here/build32/zyb-plugin (32-bit)"

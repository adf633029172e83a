#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need (Debian 12).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake pkg-config
  libssl-dev libconfig-dev libp11-kit-dev
  libpcsclite-dev pcscd vsmartcard-vpcd
  libutfcpp-dev duktape-dev
  googletest libgtest-dev libgmock-dev
  libengine-gost-openssl opensc softhsm2
  openssl valgrind
  clang libclang-rt-14-dev llvm
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

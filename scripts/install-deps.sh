#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need (Debian 12):
# the host's (64-bit) packages and, through multiarch, the i386 packages of the 32-bit build.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake pkg-config
  libssl-dev libconfig-dev libp11-kit-dev
  libpcsclite-dev pcscd vsmartcard-vpcd util-linux mount
  libutfcpp-dev duktape-dev
  googletest libgtest-dev libgmock-dev
  libengine-gost-openssl opensc softhsm2
  openssl valgrind file python3
  libqt5webkit5-dev qtbase5-dev xvfb xauth
  clang clang-format libclang-rt-14-dev llvm
  qemu-user-static
)
# (qemu-user-static runs the i386 build's tests on a host whose kernel does not run i386
# programs: scripts/i386-host.sh.)
# The 32-bit build (build32/, cmake/i386-linux-gnu.cmake): the compilers' 32-bit libraries and
# the i386 libraries it links. GoogleTest is compiled from the googletest sources above; Duktape
# has no i386 development package (cmake/i386-pkgconfig/ names its run-time library); valgrind
# checks 32-bit programs with the i386 C library's debugging symbols; OpenSC's i386 library is
# what the i386 pkcs11-tool below runs on.
PACKAGES_I386=(
  gcc-multilib g++-multilib
  libssl-dev:i386 libconfig-dev:i386 libp11-kit-dev:i386 libpcsclite-dev:i386
  libduktape207:i386 libc6-dbg:i386
  opensc-pkcs11:i386 libreadline8:i386 zlib1g:i386
)

export DEBIAN_FRONTEND=noninteractive
# A freshly started machine often runs its own package jobs in its first minutes: a command that
# finds the package manager's lock held is tried again for up to ten minutes instead of failing at
# once, and says that it waits (apt-get also waits on dpkg's lock itself: DPkg::Lock::Timeout).
LOCK_WAIT=600
APT=(apt-get -o "DPkg::Lock::Timeout=$LOCK_WAIT")
waiting_for_lock() {
  local err waited
  err=$(mktemp)
  for ((waited = 0; ; waited += 5)); do
    # (Standard error shows as it comes: apt says itself when it waits for dpkg's lock.)
    if $SUDO "$@" 2> >(tee "$err" >&2); then
      rm -f "$err"
      return 0
    fi
    if [ "$waited" -ge "$LOCK_WAIT" ] ||
      ! grep -Eq "Could not get lock|Unable to (acquire|lock)|lock was locked|frontend lock" "$err"; then
      rm -f "$err"
      return 1
    fi
    if [ "$waited" -eq 0 ]; then
      echo "install-deps: another package job holds the package manager's lock;" \
        "waiting for it (up to $LOCK_WAIT s): $*"
    fi
    sleep 5
  done
}
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  waiting_for_lock dpkg --add-architecture i386
  updated=""
else
  updated="yes"
fi
missing=()
for p in "${PACKAGES[@]}" "${PACKAGES_I386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ -z "$updated" ]; then
  waiting_for_lock "${APT[@]}" update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  waiting_for_lock "${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# OpenSC's pkcs11-tool for i386, the independent PKCS#11 client of the 32-bit build's software
# token (the host's tool cannot load a 32-bit module). Debian's opensc package cannot be installed
# for two architectures at once, so the tool alone is taken from the i386 package of the same
# version as the installed opensc-pkcs11:i386 (apt checks the download against the archive's
# signed index) and placed outside every PATH; the 32-bit build's tests call it through
# build32/test-tools/pkcs11-tool.
I386_PKCS11_TOOL=/usr/local/lib/i386-linux-gnu/opensc/pkcs11-tool
opensc_version=$(dpkg-query -W -f='${Version}' opensc-pkcs11:i386)
if [ ! -x "$I386_PKCS11_TOOL" ] || [ "$(cat "$I386_PKCS11_TOOL.version" 2>/dev/null)" != "$opensc_version" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -q "opensc:i386=$opensc_version")
  dpkg-deb --fsys-tarfile "$tmp"/opensc_*_i386.deb | tar -x -C "$tmp" ./usr/bin/pkcs11-tool
  $SUDO install -D -m 0755 "$tmp/usr/bin/pkcs11-tool" "$I386_PKCS11_TOOL"
  echo "$opensc_version" | $SUDO tee "$I386_PKCS11_TOOL.version" >/dev/null
fi

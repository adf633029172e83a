#!/usr/bin/env bash
# A pcscd of the tests' own with two virtual readers of Debian's vpcd driver, isolated from any
# pcscd of the system:
#
#   pcscd.sh start <dir>    starts it (stopping one that an earlier run left behind in <dir>)
#   pcscd.sh stop <dir>     stops it
#
# <dir> receives:
#   run/pcscd.comm   the daemon's socket: clients name it in PCSCLITE_CSOCK_NAME (64-bit and 32-bit
#                    pcsc-lite clients alike)
#   port             the TCP port of the first reader; the second listens on the port after it
#   conf/vpcd        the reader configuration;  pcscd.log  the daemon's output;  pcscd.pid  its id
#
# Readers: "Zyb Virtual PCD 00 00" (on <port>) and "Zyb Virtual PCD 00 01" (on <port>+1). A card
# is a program that connects to the port of its reader (tests/pcsc/vcard.cpp); a reader without a
# connected card has no card.
#
# pcscd 1.9 keeps its socket and pid file in /run/pcscd whatever its environment says, so the
# daemon runs in a mount namespace of its own in which /run/pcscd is <dir>/run (as root; other
# users get a user namespace too). Where no namespace can be made, it runs on the system paths,
# and only when no other pcscd uses them; run/pcscd.comm then links to the system socket.
set -euo pipefail

readonly DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
readonly READER="Zyb Virtual PCD"

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
sock="$dir/run/pcscd.comm"

fail() {
  echo "pcscd.sh: $*" >&2
  [ -f "$dir/pcscd.log" ] && sed 's/^/pcscd: /' "$dir/pcscd.log" >&2
  exit 1
}

# The daemon started from this folder, if it still runs (its command line names our configuration).
our_pid() {
  local pid
  [ -f "$dir/pcscd.pid" ] || return 1
  pid=$(cat "$dir/pcscd.pid")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir/conf" || return 1
  echo "$pid"
}

stop_daemon() {
  local pid
  if pid=$(our_pid); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pcscd.pid"
  # The daemon removes its socket; a link to the system socket is ours to remove.
  [ -L "$sock" ] && rm -f "$sock"
  return 0
}

# How the daemon can be isolated here: "ns" (a mount namespace), "userns" (with a user namespace)
# or "shared" (the system paths).
isolation() {
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    echo ns
  elif unshare --user --map-root-user --mount --propagation private true 2>/dev/null; then
    echo userns
  else
    echo shared
  fi
}

launch() {
  local mode=$1
  local inner='mount -t tmpfs -o mode=755 zyb-pcscd /run && mkdir /run/pcscd && mount --bind "$1" /run/pcscd && exec pcscd --foreground --config "$2"'
  case $mode in
  ns) exec unshare --mount --propagation private sh -c "$inner" sh "$dir/run" "$dir/conf" ;;
  userns) exec unshare --user --map-root-user --mount --propagation private sh -c "$inner" sh "$dir/run" "$dir/conf" ;;
  shared) exec pcscd --foreground --config "$dir/conf" ;;
  esac
}

start_daemon() {
  command -v pcscd >/dev/null || fail "pcscd is not installed"
  [ -e "$DRIVER" ] || fail "the vpcd driver $DRIVER is not installed (package vsmartcard-vpcd)"
  [ ${#sock} -lt 100 ] || fail "socket path too long for a Unix socket: $sock"
  stop_daemon
  rm -rf "$dir/run" "$dir/conf" "$dir/port"
  mkdir -p "$dir/run" "$dir/conf"
  chmod 700 "$dir/run"  # the socket is for the tests (their user) only

  local mode
  mode=$(isolation)
  if [ "$mode" = shared ]; then
    if [ -S /run/pcscd/pcscd.comm ] || [ -f /run/pcscd/pcscd.pid ]; then
      fail "no mount namespace can be made here and a pcscd of the system runs: cannot start an own one"
    fi
    mkdir -p /run/pcscd 2>/dev/null || fail "cannot create /run/pcscd"
  fi

  local attempt port pid
  for attempt in $(seq 10); do
    # Two free ports in a row below the ephemeral range; a taken one makes the reader fail.
    port=$((20000 + (RANDOM % 5000) * 2))
    cat >"$dir/conf/vpcd" <<EOF
FRIENDLYNAME "$READER"
DEVICENAME   /dev/null:$port
LIBPATH      $DRIVER
CHANNELID    $port
EOF
    (launch "$mode" </dev/null >"$dir/pcscd.log" 2>&1) &
    pid=$!
    echo "$pid" >"$dir/pcscd.pid"
    for _ in $(seq 100); do
      { [ -S "$dir/run/pcscd.comm" ] || [ -S /run/pcscd/pcscd.comm -a "$mode" = shared ]; } && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$dir/pcscd.pid"
      grep -q "Address already in use" "$dir/pcscd.log" && continue
      fail "pcscd ended at its start (isolation: $mode)"
    fi
    if grep -q "init failed\|Could not initialize" "$dir/pcscd.log"; then
      stop_daemon
      continue  # a port was taken: try others
    fi
    [ "$mode" = shared ] && ln -sf /run/pcscd/pcscd.comm "$sock"
    [ -S "$sock" ] || fail "pcscd made no socket (isolation: $mode)"
    echo "$port" >"$dir/port"
    echo "pcscd $pid ($mode) with readers \"$READER 00 00\" on port $port and \"$READER 00 01\" on port $((port + 1)); PCSCLITE_CSOCK_NAME=$sock"
    return 0
  done
  fail "no free pair of ports for the virtual readers after $attempt attempts"
}

case $cmd in
start) start_daemon ;;
stop) stop_daemon ;;
*)
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
  ;;
esac

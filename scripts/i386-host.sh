# Finds out how this host runs i386 programs, for the i386 build's tests. Sourced by
# scripts/test.sh; `bash scripts/i386-host.sh` prints the answer without changing anything.
#
# i386_host_setup sets
#   I386_MODE      native   - the kernel runs i386 programs itself
#                  emulated - they run under qemu-user through a binfmt_misc handler (one that was
#                             there, or one registered here for this run and removed at exit)
#                  none     - neither: I386_REASON says why
#   I386_EMULATOR  the handler's interpreter, when emulated
#   I386_REASON    why there is no way, when none
# A tiny i386 program decides, never a guess from the machine's name. ZYB_I386_NATIVE=no takes
# the host for one that cannot run i386 programs itself (to try the emulated path on any host).

I386_HANDLER=zyb-i386
I386_BINFMT=/proc/sys/fs/binfmt_misc
# The i386 ELF executables and shared objects (ET_EXEC, ET_DYN) and their mask, as qemu's own
# binfmt configuration gives them. Flag F opens the interpreter now, so that programs started in
# other mount namespaces (the tests' pcscd runs in one) find it too.
I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

i386_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

# Builds the probe program once; false when no i386 compiler is there.
i386_probe_build() {
  I386_PROBE_DIR=$(mktemp -d)
  printf 'int main(void) { return 0; }\n' >"$I386_PROBE_DIR/probe.c"
  gcc -m32 -o "$I386_PROBE_DIR/probe" "$I386_PROBE_DIR/probe.c" 2>/dev/null
}

i386_probe_runs() {
  "$I386_PROBE_DIR/probe" 2>/dev/null
}

# Prints the interpreter of the first enabled binfmt_misc handler that takes i386 ELF programs.
i386_binfmt_handler() {
  local entry magic
  [ -d "$I386_BINFMT" ] || return 1
  for entry in "$I386_BINFMT"/*; do
    case "$(basename "$entry")" in register | status) continue ;; esac
    [ "$(head -n 1 "$entry" 2>/dev/null)" = enabled ] || continue
    grep -qx 'offset 0' "$entry" || continue
    magic=$(sed -n 's/^magic //p' "$entry")
    # 32-bit little-endian ELF, machine EM_386 (3) at offset 18.
    if [ "${magic:0:12}" = 7f454c460101 ] && [ "${magic:36:4}" = 0300 ]; then
      sed -n 's/^interpreter //p' "$entry"
      return 0
    fi
  done
  return 1
}

# Registers qemu-i386 for i386 programs; sets I386_REASON and fails when it cannot.
i386_register_qemu() {
  local qemu
  qemu=$(command -v qemu-i386-static || true)
  if [ -z "$qemu" ]; then
    I386_REASON="the kernel does not run i386 programs and qemu-user-static is not installed"
    return 1
  fi
  if [ ! -e "$I386_BINFMT/register" ] &&
    ! i386_sudo mount -t binfmt_misc binfmt_misc "$I386_BINFMT" 2>/dev/null; then
    I386_REASON="the kernel does not run i386 programs and binfmt_misc cannot be mounted here (needs root)"
    return 1
  fi
  if [ -e "$I386_BINFMT/$I386_HANDLER" ]; then
    echo 1 | i386_sudo tee "$I386_BINFMT/$I386_HANDLER" >/dev/null 2>&1 || true
  elif printf '%s' ":$I386_HANDLER:M::$I386_MAGIC:$I386_MASK:$qemu:F" |
    i386_sudo tee "$I386_BINFMT/register" >/dev/null 2>&1; then
    I386_REGISTERED=yes
  else
    I386_REASON="the kernel does not run i386 programs and a binfmt_misc handler for qemu-i386 cannot be registered here"
    return 1
  fi
  return 0
}

i386_host_cleanup() {
  if [ "${I386_REGISTERED:-}" = yes ] && [ -e "$I386_BINFMT/$I386_HANDLER" ]; then
    echo -1 | i386_sudo tee "$I386_BINFMT/$I386_HANDLER" >/dev/null 2>&1 || true
  fi
  [ -z "${I386_PROBE_DIR:-}" ] || rm -rf "$I386_PROBE_DIR"
}

i386_host_setup() {
  I386_MODE=none
  I386_EMULATOR=""
  I386_REASON=""
  trap i386_host_cleanup EXIT
  if ! i386_probe_build; then
    I386_REASON="no i386 compiler (gcc -m32) on this host"
    return 0
  fi
  local handler
  handler=$(i386_binfmt_handler || true)
  if [ -z "$handler" ] && [ "${ZYB_I386_NATIVE:-}" != no ] && i386_probe_runs; then
    I386_MODE=native
    return 0
  fi
  if [ -z "$handler" ]; then
    i386_register_qemu || return 0
    handler=$(i386_binfmt_handler || true)
  fi
  if [ -n "$handler" ] && i386_probe_runs; then
    I386_MODE=emulated
    I386_EMULATOR=$handler
  else
    I386_REASON="the kernel does not run i386 programs and the binfmt_misc handler ${handler:-(none)} does not run them either"
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  # By hand: report only.
  I386_PROBE_DIR=""
  if ! i386_probe_build; then
    echo "none: no i386 compiler (gcc -m32) on this host"
  elif handler=$(i386_binfmt_handler); then
    echo "emulated: i386 programs run under $handler"
  elif i386_probe_runs; then
    echo "native: the kernel runs i386 programs"
  else
    echo "none yet: scripts/test.sh will try qemu-user through binfmt_misc"
  fi
  rm -rf "$I386_PROBE_DIR"
fi

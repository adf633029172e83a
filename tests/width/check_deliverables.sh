#!/usr/bin/env bash
# Usage: check_deliverables.sh PLUGIN_DIR BITS PLUGIN_FILE
# Fails unless PLUGIN_DIR holds the plug-in PLUGIN_FILE (npZybPlugin64.so in the 64-bit build,
# npZybPlugin.so in the 32-bit one), libzyb.so, libscrivet.so, gostcard.so and zyb.cfg, every
# shared object there is an ELF file of BITS bits, and each of them finds all its libraries.
set -euo pipefail
dir=$1; bits=$2; plugin=$3
case "$bits" in
  64) want_plugin=npZybPlugin64.so ;;
  32) want_plugin=npZybPlugin.so ;;
  *) echo "unknown word size $bits"; exit 1 ;;
esac
status=0
if [ "$plugin" != "$want_plugin" ]; then
  echo "the $bits-bit plug-in is named $plugin, not $want_plugin"
  status=1
fi
for f in "$want_plugin" libzyb.so libscrivet.so gostcard.so zyb.cfg; do
  if [ ! -f "$dir/$f" ]; then
    echo "missing: $dir/$f"
    status=1
  fi
done
for so in "$dir"/*.so; do
  kind=$(file -b "$so")
  case "$kind" in
    "ELF $bits-bit LSB shared object"*) ;;
    *) echo "$(basename "$so"): $kind"; status=1 ;;
  esac
  # ldd runs the module's own loader: it lists libraries of the module's word size only.
  missing=$(ldd "$so" 2>&1 | grep -E 'not found|wrong ELF class' || true)
  if [ -n "$missing" ]; then
    echo "$(basename "$so"): $missing"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "plug-in folder $dir: $bits-bit deliverables, libraries found"
exit "$status"

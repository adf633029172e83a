#!/usr/bin/env bash
# Usage: check_install.sh CMAKE BUILD_DIR PREFIX ZYBHOST PAGE PLUGIN_FILE
# Installs the build into the scratch prefix PREFIX (`cmake --install`) and checks the installed
# plug-in folder: every deliverable and zyb.cfg are there, each library's RUNPATH is $ORIGIN and
# nothing else (no build folder), and the plug-in works from there: the test browser runs PAGE
# against the installed copy, which must make its "logs" in the installed folder.
set -euo pipefail
cmake=$1; build=$2; prefix=$3; zybhost=$4; page=$5; plugin=$6
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.install.log" 2>&1 || { cat "$prefix.install.log"; exit 1; }
folder="$prefix/lib/zyb-plugin"
status=0
for f in "$plugin" libzyb.so gostcard.so libscrivet.so zyb.cfg; do
  [ -f "$folder/$f" ] || { echo "missing in the installed folder: $f"; status=1; }
done
for lib in "$folder"/*.so; do
  runpath=$(readelf -d "$lib" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  if [ "$runpath" != '$ORIGIN' ]; then
    echo "$(basename "$lib"): RUNPATH is \"$runpath\", not \"\$ORIGIN\""
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
{ printf 'var TEST = { pluginDir: "%s", pluginPath: "%s" };\n' "$folder" "$folder/$plugin"; cat "$page"; } >"$prefix/page.js"
# The browser starts elsewhere; the plug-in moves into its own folder.
(cd "$prefix" && "$zybhost" --plugin "$folder/$plugin" "$prefix/page.js")
[ -s "$folder/logs/zyb.log" ] || { echo "no logs/zyb.log in the installed folder"; exit 1; }
[ ! -e "$prefix/logs" ] || { echo "\"logs\" was made where the browser started"; exit 1; }
echo "installed plug-in folder $folder works"

#!/bin/sh
# The Windows ZIP as an operator gets it: built with cpack from the win64 build, it holds the
# program, both ferrolib DLLs, the web folder, README and a sample config.ini with CR LF, and
# ravelin.exe starts from the unpacked folder (under Wine, through the build's wine-run).
# Usage: zip_test.sh BUILD DLL32 NAME   (exit 77: the 32-bit DLL is not built yet)
set -eu
build=$1 dll32=$2 name=$3
[ -f "$dll32" ] || { echo "SKIPPED: no $dll32 (build the win32 preset first)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
zip="$scratch/package/$name.zip"
[ -f "$zip" ] || { echo "FAIL no $name.zip"; ls "$scratch/package"; exit 1; }
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip")
dir="$scratch/unpacked/$name"
fail=0
for f in ravelin.exe ferrolib.dll libferrolib.dll.a ferrolib.h x86/ferrolib.dll x86/libferrolib.dll.a \
         web/php web/regler.htm config.ini README.md ferrolib.md; do
  if [ -f "$dir/$f" ]; then echo "ok   $f"; else echo "FAIL $f missing"; fail=1; fi
done
# Every line of the sample settings ends in CR LF.
if [ "$(tr -cd '\n' <"$dir/config.ini" | wc -c)" = "$(grep -c "$(printf '\r')\$" "$dir/config.ini")" ]; then
  echo "ok   config.ini has CR LF line ends"
else
  echo "FAIL config.ini line ends"; fail=1
fi
# The 32-bit DLL is one.
if objdump -f "$dir/x86/ferrolib.dll" | grep -q 'pei-i386'; then
  echo "ok   x86/ferrolib.dll is a 32-bit DLL"
else
  echo "FAIL x86/ferrolib.dll is not a 32-bit DLL"; fail=1
fi
out=$(cd "$dir" && "$build/wine-run" ./ravelin.exe --version 2>&1) || true
case "$out" in
  *ravelin*) echo "ok   ravelin.exe --version: $(echo "$out" | head -1)" ;;
  *) echo "FAIL ravelin.exe --version said: $out"; fail=1 ;;
esac
exit $fail

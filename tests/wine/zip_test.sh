#!/bin/sh
# The Windows ZIP as an operator gets it: built with cpack from the win64 build, it holds the
# program, both ferrolib DLLs (stripped, with their version resources, read back by ferrolib's
# own reader), the web folder, the Windows README and ferrolib's reference and a sample
# config.ini without WEBPASS, all texts with CR LF; the README names only files the ZIP holds;
# and ravelin.exe starts from the unpacked folder (under Wine, through the build's wine-run).
# Usage: zip_test.sh BUILD DLL32 NAME VERSION LIBFERROLIB
#   (exit 77: the 32-bit DLL or the Linux build's ferrolib is not built yet)
set -eu
build=$1 dll32=$2 name=$3 version=$4 libferrolib=$5
[ -f "$dll32" ] || { echo "SKIPPED: no $dll32 (build the win32 preset first)"; exit 77; }
[ -f "$libferrolib" ] || { echo "SKIPPED: no $libferrolib (build the default preset first)"; exit 77; }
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
         web/php web/regler.htm config.ini README-Windows.txt ferrolib.txt; do
  if [ -f "$dir/$f" ]; then echo "ok   $f"; else echo "FAIL $f missing"; fail=1; fi
done
# Every line of the texts ends in CR LF.
cr=$(printf '\r')
for f in config.ini README-Windows.txt ferrolib.txt; do
  if [ "$(tr -cd '\n' <"$dir/$f" | wc -c)" = "$(grep -c "$cr\$" "$dir/$f")" ]; then
    echo "ok   $f has CR LF line ends"
  else
    echo "FAIL $f line ends"; fail=1
  fi
done
# No known secret: the first start writes a random one.
if grep -q '^WEBPASS' "$dir/config.ini"; then echo "FAIL config.ini has a WEBPASS"; fail=1
else echo "ok   config.ini has no WEBPASS"; fi
# The README starts with the Windows steps and names no file the ZIP lacks.
if head -n 1 "$dir/README-Windows.txt" | grep -q Windows; then echo "ok   README-Windows.txt starts with Windows"
else echo "FAIL README-Windows.txt does not start with Windows"; fail=1; fi
for f in $(grep -o '[A-Za-z0-9_\\-]*\.\(exe\|dll\|dll\.a\|h\|ini\|txt\)\b' "$dir/README-Windows.txt" |
           sort -u); do
  if [ -f "$dir/$(printf %s "$f" | tr '\\' /)" ]; then :; else
    echo "FAIL README-Windows.txt names $f, which the ZIP does not hold"; fail=1
  fi
done
# The DLLs are what they say, and every binary is stripped: no symbol table, no debug sections.
if objdump -f "$dir/x86/ferrolib.dll" | grep -q 'pei-i386'; then
  echo "ok   x86/ferrolib.dll is a 32-bit DLL"
else
  echo "FAIL x86/ferrolib.dll is not a 32-bit DLL"; fail=1
fi
for f in ravelin.exe ferrolib.dll x86/ferrolib.dll; do
  if objdump -h "$dir/$f" | grep -q '\.debug_' || [ "$(objdump -t "$dir/$f" | grep -c '^\[')" != 0 ]; then
    echo "FAIL $f is not stripped"; fail=1
  else
    echo "ok   $f stripped ($(wc -c <"$dir/$f") bytes)"
  fi
done
# The version resources, read back by ferrolib's reader: file version, company, original name,
# product and product version, as QvxGetVersionInfoEx gives them.
python3 - "$libferrolib" "$dir" "$version" <<'PY' || fail=1
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
folder, version = sys.argv[2], sys.argv[3].encode()
fail = 0
for path, original in (("ravelin.exe", b"ravelin.exe"), ("ferrolib.dll", b"ferrolib.dll"),
                       ("x86/ferrolib.dll", b"ferrolib.dll")):
    buffer = ctypes.create_string_buffer(1024)
    size = ctypes.c_uint32(len(buffer))
    rc = lib.QvxGetVersionInfoEx(f"{folder}/{path}".encode(), buffer, ctypes.byref(size))
    fields = buffer.value.split(b"\xfe")
    ok = (rc == 0 and len(fields) >= 9 and fields[0] == version
          and fields[1] == b"the ravelin developers" and fields[5] == original
          and fields[6] == b"ravelin" and fields[7] == version)
    print("ok  " if ok else "FAIL", path, "version resource:", rc, fields[:8])
    fail |= not ok
sys.exit(fail)
PY
# The manifest is in the program (resource type 24): common controls 6, DPI aware, asInvoker.
for word in Microsoft.Windows.Common-Controls dpiAware asInvoker; do
  if grep -q "$word" "$dir/ravelin.exe"; then echo "ok   manifest: $word"
  else echo "FAIL ravelin.exe's manifest lacks $word"; fail=1; fi
done
out=$(cd "$dir" && "$build/wine-run" ./ravelin.exe --version 2>&1) || true
case "$out" in
  *ravelin*) echo "ok   ravelin.exe --version: $(echo "$out" | head -1)" ;;
  *) echo "FAIL ravelin.exe --version said: $out"; fail=1 ;;
esac
exit $fail

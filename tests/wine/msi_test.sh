#!/usr/bin/env bash
# ravelin.msi under Wine's msiexec, as an operator uses it: its fields match the program's version
# resource; /i /quiet installs the program, ferrolib.dll, web\, config.ini and the Start-menu
# entry, and the installed ravelin.exe --check runs in the settings folder; a higher version
# upgrades in place and keeps a changed config.ini; SERVICE=1 registers the service; /x removes
# all of it but the operator's config.ini. Every Wine program runs through the build's wine-run.
# Usage: msi_test.sh BUILD MSI VERSION CMAKE MAKE_MSI WXS_IN WIXL MSIBUILD LIBFERROLIB
set -uo pipefail
build=$1 msi=$2 version=$3 cmake=$4 make_msi=$5 wxs=$6 wixl=$7 msibuild=$8 libferrolib=$9
[[ -f $msi ]] || { echo "FAIL no $msi (build the msi target)"; exit 1; }
# shellcheck source=../install/checks.sh
. "$(dirname "$0")/../install/checks.sh"

scratch=$(mktemp -d)
prefix=$build/wineprefix
wine_run() { "$build/wine-run" "$@"; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
program="$prefix/drive_c/Program Files/ravelin"
data="$prefix/drive_c/ProgramData/ravelin"
# The Start menu of all users; Wine puts an installer's entries in the installing user's.
menu_entry() {
  compgen -G "$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/ravelin.lnk" ||
    compgen -G "$prefix/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/ravelin.lnk"
} >/dev/null
no_menu_entry() { ! menu_entry; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
cleanup() {
  wine_run msiexec /x "$(winpath "$higher")" /quiet >/dev/null 2>&1
  wine_run msiexec /x "$(winpath "$msi")" /quiet >/dev/null 2>&1
  rm -rf "$data" "$scratch"
}
higher=$scratch/higher.msi
trap cleanup EXIT
rm -rf "$data"  # no settings left from an earlier run

echo "== the package"
property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v p="$2" '$1 == p { print $2 }'; }
check "ProductVersion is $version" test "$(property "$msi" ProductVersion)" = "$version"
check "Manufacturer is the version resource's company" \
  test "$(property "$msi" Manufacturer)" = "the ravelin developers"
check "ProductName is the version resource's product" test "$(property "$msi" ProductName)" = ravelin
mkdir "$scratch/extracted"
msiextract -C "$scratch/extracted" "$msi" >/dev/null
exe=$(find "$scratch/extracted" -name ravelin.exe | head -1)
if [[ ! -f $libferrolib ]]; then
  echo "(no $libferrolib: the version resource is not read back; build the default preset)"
elif [[ -n $exe ]]; then
  check "  ... and ravelin.exe's resource says the same version and product" python3 - "$libferrolib" "$exe" "$version" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
buffer = ctypes.create_string_buffer(1024)
size = ctypes.c_uint32(len(buffer))
rc = lib.QvxGetVersionInfoEx(sys.argv[2].encode(), buffer, ctypes.byref(size))
fields = buffer.value.split(b"\xfe")
v = sys.argv[3].encode()
sys.exit(not (rc == 0 and fields[0] == v and fields[1] == b"the ravelin developers"
              and fields[6] == b"ravelin" and fields[7] == v))
PY
fi

echo "== install"
check "msiexec /i /quiet installs" wine_run msiexec /i "$(winpath "$msi")" /quiet
for f in ravelin.exe ferrolib.dll README-Windows.txt; do
  check "  ... Program Files\\ravelin\\$f" test -f "$program/$f"
done
check "  ... config.ini in ProgramData\\ravelin" test -f "$data/config.ini"
check "  ... web\\ there" test -f "$data/web/php"
check "  ... the Start-menu entry" menu_entry
check "  ... no service unless asked for" bash -c '! "$1" sc query ravelin >/dev/null 2>&1' _ "$build/wine-run"
out=$(wine_run 'C:\Program Files\ravelin\ravelin.exe' --check --dir 'C:\ProgramData\ravelin' 2>&1)
check "the installed ravelin.exe --check reads the installed settings" \
  bash -c '[[ $1 == *"ProgramData"*"config.ini"* && $1 == *"COM"* ]]' _ "$out"

echo "== upgrade"
printf 'WEBPASS|changed-by-the-operator\r\n' >>"$data/config.ini"
cp "$data/config.ini" "$scratch/config.ini.changed"
# The same files as a higher version: what a release does.
major=${version%%.*} rest=${version#*.}
next="$major.$((${rest%%.*} + 1)).0"
cp -r "$build/msi" "$scratch/stage"
check "a higher version ($next) builds" "$cmake" -DSTAGE="$scratch/stage" -DVERSION="$next" \
  -DOUT="$higher" -DWXS_IN="$wxs" -DWIXL="$wixl" -DMSIBUILD="$msibuild" -P "$make_msi"
check "  ... with the same UpgradeCode" test "$(property "$higher" UpgradeCode)" = "$(property "$msi" UpgradeCode)"
check "msiexec /i of the higher version upgrades" wine_run msiexec /i "$(winpath "$higher")" /quiet
check "  ... config.ini is the operator's" cmp -s "$data/config.ini" "$scratch/config.ini.changed"
check "  ... the program is still there" test -f "$program/ravelin.exe"
versions=$(wine_run reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -c "DisplayVersion.*\($version\|$next\)")
check "  ... one ravelin is installed, not two ($versions)" test "$versions" = 1

echo "== remove"
check "msiexec /x removes it" wine_run msiexec /x "$(winpath "$higher")" /quiet
check "  ... Program Files\\ravelin is gone" test ! -e "$program"
check "  ... web\\ is gone" test ! -e "$data/web"
check "  ... the Start-menu entry is gone" no_menu_entry
check "  ... the event source is gone" bash -c '! "$1" reg query "$2" >/dev/null 2>&1' _ \
  "$build/wine-run" 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ravelin'
check "  ... the operator's config.ini stays" cmp -s "$data/config.ini" "$scratch/config.ini.changed"

echo "== with the service"
check "msiexec /i SERVICE=1 installs" wine_run msiexec /i "$(winpath "$msi")" /quiet SERVICE=1
# (Wine's sc has no qc: the service's registry key says the same.)
qc=$(wine_run reg query 'HKLM\SYSTEM\CurrentControlSet\Services\ravelin' 2>&1 | tr -d '\r')
check "  ... the service ravelin, started with the machine in ProgramData\\ravelin" bash -c '
  [[ $1 =~ Start[[:space:]]+REG_DWORD[[:space:]]+0x2 &&
     $1 == *"Program Files\ravelin\ravelin.exe\" --service --name ravelin --dir \"C:\ProgramData\ravelin"* ]]' _ "$qc"
check "  ... it keeps its service through an upgrade" bash -c '
  "$1" msiexec /i "$2" /quiet && "$1" sc query ravelin >/dev/null 2>&1' _ "$build/wine-run" "$(winpath "$higher")"
check "msiexec /x removes the service with the program" bash -c '
  "$1" msiexec /x "$2" /quiet && ! "$1" sc query ravelin >/dev/null 2>&1 && [[ ! -e $3 ]]' _ \
  "$build/wine-run" "$(winpath "$higher")" "$program"
((failures == 0)) || { echo "--- the service's key: $qc"; echo "--- --check: $out"; exit 1; }

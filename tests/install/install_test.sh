#!/usr/bin/env bash
# cmake --install into a staging folder, then the installed ravelin-headless --dir serves the
# panel against the device simulator; ferrolib's CMake package builds a caller; the programs
# carry the hardening of the plain build; the unit passes systemd-analyze verify and its
# exposure score is at most 2.0. (The Debian packages: scripts/package and
# package_cycle_test.sh, in CI's package stage.)
# Usage: install_test.sh BUILD_DIR SOURCE_DIR DEVSIM [RAVELIN_HARDENING]
set -euo pipefail
trap 'echo "stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 source=$2 devsim=$3 hardening=${4:-ON}
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

mkdir -p "$build/test-output"
scratch=$(mktemp -d "$build/test-output/install-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; exit 1; }
for f in bin/ravelin bin/ravelin-headless lib/libferrolib.so lib/libferrolib.so.1 include/ferrolib.h lib/cmake/ferrolib/ferrolibConfig.cmake \
  share/ravelin/web/php share/doc/ravelin/README.md share/doc/ravelin/config.ini \
  share/applications/ravelin.desktop share/icons/hicolor/scalable/apps/ravelin.svg \
  share/man/man1/ravelin.1 lib/systemd/system/ravelin.service; do
  check "installed $f" test -e "$prefix/$f"
done
check "the sample config.ini ends its lines with CR LF" \
  bash -c '[[ -s $1 ]] && ! grep -qv $'"'"'\r$'"'"' "$1"' _ \
  "$prefix/share/doc/ravelin/config.ini"
check "the sample config.ini names no WEBPASS" \
  bash -c '! grep -q WEBPASS "$1"' _ "$prefix/share/doc/ravelin/config.ini"
check "the unit runs the program without a window in /var/lib/ravelin" \
  grep -qx "ExecStart=$prefix/bin/ravelin-headless --headless --dir /var/lib/ravelin" \
  "$prefix/lib/systemd/system/ravelin.service"
for u in ravelin.service ravelin@.service; do
  check "systemctl reload of $u sends SIGHUP (config.ini read again)" \
    grep -qxF 'ExecReload=/bin/kill -HUP $MAINPID' "$prefix/lib/systemd/system/$u"
done

# The installed program in a folder of its own, as the package's post-install lays it out.
state="$scratch/state"
mkdir -p "$state"
cp -r "$prefix/share/ravelin/web" "$state/web"
"$devsim" --path-file "$scratch/device" --link "$scratch/serial-device" --record "$scratch/received" \
  --start 2048 --rate 0 --exit-with-parent 1 >/dev/null 2>&1 &
pids+=($!)
wait_for_device "$scratch/device"
port=$(free_port)
printf 'DEVICE|%s\r\nWEBPORT|%s\r\nWEBPASS|staged\r\nWEBBIND|127.0.0.1\r\nTIMEOUT|1000\r\n' \
  "$scratch/serial-device" "$port" >"$state/config.ini"
(cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  "$source/scripts/no-console" "$prefix/bin/ravelin-headless" --dir "$state") \
  >"$scratch/ravelin.out" 2>"$scratch/ravelin.err" &
pids+=($!)

get() { http_get "$port" "$1"; }  # get PATH: the whole response
check "the installed program answers the test page" answers_test_page "$port"
check "it serves the panel from its --dir" bash -c '[[ $1 == *"200 OK"* && $1 == *"<html"* ]]' _ \
  "$(get /staged.php)"
check "the status frame reads the simulator" \
  bash -c '[[ $1 == *"parent.status[\"sw\"] = 50.0000;"* ]]' _ "$(get '/staged/index.php?cl=dat')"
check "the request summary reached standard output" grep -q "index.php GET:cl=dat" "$scratch/ravelin.out"

# ferrolib's CMake package, used the way an outside caller uses it.
mkdir -p "$scratch/caller"
cat >"$scratch/caller/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(caller C)
find_package(ferrolib 0.1 REQUIRED)
add_executable(caller caller.c)
target_link_libraries(caller PRIVATE ferrolib::ferrolib)
CMAKE
write_ferrolib_caller "$scratch/caller/caller.c"
check "find_package(ferrolib) builds and runs a caller" bash -c '
  cmake -S "$1/caller" -B "$1/caller/build" -G Ninja -DCMAKE_PREFIX_PATH="$2" >/dev/null &&
  cmake --build "$1/caller/build" >/dev/null && "$1/caller/build/caller" | grep -qx "[0-9]\+"' _ \
  "$scratch" "$prefix"
check "pkg-config's flags for ferrolib build and run a caller" bash -c '
  flags=$(PKG_CONFIG_PATH="$2/lib/pkgconfig" pkg-config --cflags --libs ferrolib) &&
  cc -o "$1/caller-pc" "$1/caller/caller.c" $flags &&
  [[ $(LD_LIBRARY_PATH="$2/lib" "$1/caller-pc") == 3421780262 ]]' _ "$scratch" "$prefix"

# What the plain build gives every program: no toolkit in the server program, full RELRO, PIE,
# the stack protector and fortified calls (the same as dpkg-buildflags' hardening=+all).
headless="$prefix/bin/ravelin-headless"
check "ravelin-headless links no Qt library" bash -c '! readelf -d "$1" | grep -qi "NEEDED.*qt"' _ "$headless"
check "ferrolib's SONAME is libferrolib.so.1" \
  bash -c 'readelf -d "$1" | grep -q "SONAME.*\[libferrolib.so.1\]"' _ "$prefix/lib/libferrolib.so"
[[ $hardening == ON ]] || echo "skip hardening checks: RAVELIN_HARDENING is $hardening"
for program in "$prefix/bin/ravelin" "$headless"; do
  [[ $hardening == ON ]] || break
  name=$(basename "$program")
  dynamic=$(readelf -d "$program")
  check "$name: full RELRO" bash -c 'readelf -lW "$1" | grep -q GNU_RELRO && grep -q "BIND_NOW\|FLAGS.*NOW" <<<"$2"' \
    _ "$program" "$dynamic"
  check "$name: PIE" grep -q "FLAGS_1.*PIE" <<<"$dynamic"
  symbols=$(readelf -sW --dyn-syms "$program")
  check "$name: stack protector" grep -q "__stack_chk_fail" <<<"$symbols"
  check "$name: fortified calls" grep -q "__[a-z]*_chk@" <<<"$symbols"
done

check "debian/changelog's version is the project's" bash -c '
  [[ $(head -n1 "$1/debian/changelog" | sed "s/.*(\([^)+~-]*\).*/\1/") == \
     $(sed -n "s/^project(ravelin VERSION \([0-9.]*\).*/\1/p" "$1/CMakeLists.txt") ]]' _ "$source"

if command -v systemd-analyze >/dev/null; then
  unit="$prefix/lib/systemd/system/ravelin.service"
  check "systemd-analyze verify accepts the unit" systemd-analyze verify --man=no "$unit"
  check_unit_exposure "$unit"
else
  echo "skip systemd-analyze is not installed"
fi

end_checks "$scratch/ravelin.err"

#!/usr/bin/env bash
# cmake --install into a staging folder, then the installed ravelin --headless --dir serves the
# panel against the device simulator; ferrolib's CMake package builds a caller; cpack -G DEB
# builds a package with the binary, the library, the unit and the web folder; the unit passes
# systemd-analyze verify where that is there.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR DEVSIM
set -euo pipefail
trap 'echo "stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 source=$2 devsim=$3

mkdir -p "$build/test-output"
scratch=$(mktemp -d "$build/test-output/install-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; exit 1; }
for f in bin/ravelin lib/libferrolib.so include/ferrolib.h lib/cmake/ferrolib/ferrolibConfig.cmake \
  share/ravelin/web/php share/doc/ravelin/README.md share/doc/ravelin/config.ini \
  share/applications/ravelin.desktop share/icons/hicolor/scalable/apps/ravelin.svg \
  lib/systemd/system/ravelin.service; do
  check "installed $f" test -e "$prefix/$f"
done
check "the sample config.ini ends its lines with CR LF" \
  bash -c '[[ -s $1 ]] && ! grep -qv $'"'"'\r$'"'"' "$1"' _ \
  "$prefix/share/doc/ravelin/config.ini"
check "the unit runs the installed program headless in /var/lib/ravelin" \
  grep -qx "ExecStart=$prefix/bin/ravelin --headless --dir /var/lib/ravelin" \
  "$prefix/lib/systemd/system/ravelin.service"

# The installed program in a folder of its own, as the package's post-install lays it out.
state="$scratch/state"
mkdir -p "$state"
cp -r "$prefix/share/ravelin/web" "$state/web"
"$devsim" --path-file "$scratch/device" --record "$scratch/received" --start 2048 --rate 0 \
  --exit-with-parent 1 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -s "$scratch/device" ]] && break; sleep 0.05; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'DEVICE|%s\r\nWEBPORT|%s\r\nWEBPASS|staged\r\nWEBBIND|127.0.0.1\r\nTIMEOUT|1000\r\n' \
  "$(head -n1 "$scratch/device")" "$port" >"$state/config.ini"
(cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  "$source/scripts/no-console" "$prefix/bin/ravelin" --headless --dir "$state") \
  >"$scratch/ravelin.out" 2>"$scratch/ravelin.err" &
pids+=($!)

get() {  # get PATH: the whole response
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' "$1" >&3
  timeout 5 cat <&3 || true
  exec 3<&- 3>&-
}
up=""
for _ in $(seq 100); do
  if [[ $(get /mjnj8419.vum 2>/dev/null) == *Test* ]]; then up=1; break; fi
  sleep 0.1
done
check "the installed program answers the test page" test -n "$up"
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
cat >"$scratch/caller/caller.c" <<'C'
#include <ferrolib.h>
#include <stdio.h>
int main(void) { printf("%lu\n", (unsigned long)qvx_CRC32("123456789")); return 0; }
C
check "find_package(ferrolib) builds and runs a caller" bash -c '
  cmake -S "$1/caller" -B "$1/caller/build" -G Ninja -DCMAKE_PREFIX_PATH="$2" >/dev/null &&
  cmake --build "$1/caller/build" >/dev/null && "$1/caller/build/caller" | grep -qx "[0-9]\+"' _ \
  "$scratch" "$prefix"

# The Debian package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/package/ravelin_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/ravelin ./usr/lib/libferrolib.so ./usr/lib/systemd/system/ravelin.service \
  ./usr/share/ravelin/web/php ./usr/include/ferrolib.h; do
  check "the package holds $f" grep -q " $f\$" <<<"$contents"
done
info=$(dpkg-deb -I "$deb")
check "its dependencies are computed (Qt among them)" grep -q "Depends:.*libqt6widgets6" <<<"$info"
check "it has the post-install" grep -q " postinst " <<<"$info"
check "the post-install never starts or enables the service" \
  bash -c '! dpkg-deb --ctrl-tarfile "$1" | tar -xO ./postinst | grep -v "^ *#\|echo" | grep -q "systemctl\|deb-systemd\|invoke-rc.d"' _ "$deb"

if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify accepts the unit" \
    systemd-analyze verify "$prefix/lib/systemd/system/ravelin.service"
else
  echo "skip systemd-analyze is not installed"
fi

if ((failures)); then
  echo "--- ravelin's standard error:"
  cat "$scratch/ravelin.err"
  exit 1
fi

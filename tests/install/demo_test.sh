#!/usr/bin/env bash
# scripts/demo as a newcomer runs it: its last lines are the panel's address and how to stop,
# the address answers, and Ctrl-C ends the program and the simulator.
# Usage: demo_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
trap 'echo "stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 source=$2

mkdir -p "$build/test-output"
scratch=$(mktemp -d "$build/test-output/demo-XXXXXX")
demo_pid=""
cleanup() {
  [[ -n "$demo_pid" ]] && kill -INT "$demo_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Its own process group, so that the interrupt reaches the demo as the terminal's would.
RAVELIN_DEMO_PORT=$port RAVELIN_DEMO_DIR="$scratch/run" \
  setsid env -u DISPLAY -u WAYLAND_DISPLAY "$source/scripts/no-console" "$source/scripts/demo" \
  >"$scratch/out" 2>&1 &
demo_pid=$!
for _ in $(seq 1200); do
  grep -q "Ctrl-C" "$scratch/out" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 0.5  # nothing may follow the last line

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
mapfile -t last < <(grep -v '^[[:space:]]*$' "$scratch/out" | tail -n 2)
check "the next-to-last line is the panel's address" \
  bash -c '[[ $1 =~ the\ panel:\ +http://127\.0\.0\.1:$2/[A-Za-z0-9]+\.php$ ]]' _ "${last[0]:-}" "$port"
check "the last line says how to stop" bash -c '[[ $1 == *"Ctrl-C stops"* ]]' _ "${last[1]:-}"
url=$(grep -o "http://[^ ]*" <<<"${last[0]:-}" || true)
path=/${url#http://*/}
reply=""
if [[ -n "$url" ]] && exec 3<>"/dev/tcp/127.0.0.1/$port"; then
  printf 'GET %s HTTP/1.1\r\n\r\n' "$path" >&3
  reply=$(timeout 5 cat <&3 || true)
  exec 3<&- 3>&-
fi
check "the address answers with the panel" bash -c '[[ $1 == *"200 OK"* ]]' _ "$reply"
check "the request summary went to console.log, not over the address" \
  bash -c 'grep -q "\.php" "$1/run/console.log" && ! grep -q "GET:" "$1/out"' _ "$scratch"

# Ctrl-C: the whole group gets it, as from a terminal.
kill -INT -- "-$demo_pid"
ended=""
for _ in $(seq 100); do
  kill -0 "$demo_pid" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
check "Ctrl-C ends the demo" test -n "$ended"
demo_pid=""

if ((failures)); then
  echo "--- the demo's output:"
  cat "$scratch/out"
  exit 1
fi

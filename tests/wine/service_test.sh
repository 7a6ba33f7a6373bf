#!/usr/bin/env bash
# ravelin.exe as a Windows service under Wine's service manager: installed with
# --install-service, started with net start, it serves the panel against the simulator from its
# own folder; net stop ends it in time with a whole journal (its last row the port closed); a
# second instance by another name on the same web port fails its start and says so; both are
# removed again. Every Wine program runs through the build's wine-run (inside no-console).
# Usage: service_test.sh BUILD RAVELIN_EXE DEVSIM SOURCE   (exit 77: no simulator built)
set -uo pipefail
build=$1 exe=$2 devsim=$3 source=$4
[[ -x $devsim ]] || { echo "SKIPPED: no $devsim (build the default preset first)"; exit 77; }
# shellcheck source=../install/checks.sh
. "$source/tests/install/checks.sh"

scratch=$(mktemp -d)
name=ravelin-svc-$$ other=ravelin-taken-$$
pids=() keeper= session=
wine_run() { "$build/wine-run" "$@"; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
cleanup() {
  wine_run "$exe" --remove-service --name "$name" >/dev/null 2>&1
  wine_run "$exe" --remove-service --name "$other" >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # The command prompt reads the end of its input and goes, and the session with it.
  kill "$keeper" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$session" 2>/dev/null || break; sleep 0.1; done
  rm -rf "$scratch"
}
trap cleanup EXIT
# One Wine session for the whole test, kept by a command prompt that waits for its input: a new
# session's service manager would start every automatic service by itself, as at boot. The
# input's other end belongs to a process of its own: held by this shell, it would be inherited
# by the Wine server and the services it starts, the prompt would never see its end, and the
# session would outlive the test (and hold the output of whatever Wine runs next in it).
mkfifo "$scratch/keep"
sleep infinity >"$scratch/keep" &
keeper=$!
wine_run cmd <"$scratch/keep" >/dev/null 2>&1 &
session=$!
wine_run sc query "$name" >/dev/null 2>&1

# folder DIR PORT: a service's folder with the simulator on its own link, config.ini and web/.
folder() {
  mkdir -p "$1"
  "$devsim" --path-file "$1/device" --link "$1/serial" --start 2048 --rate 0 \
    --exit-with-parent 1 >/dev/null 2>&1 &
  pids+=($!)
  wait_for_device "$1/device"
  printf 'DEVICE|%s\r\nWEBPORT|%s\r\nWEBBIND|127.0.0.1\r\nWEBPASS|%s\r\nTIMEOUT|1000\r\nWATCH|100\r\nJOURNAL|journal.csv\r\n' \
    "$(winpath "$1/serial")" "$2" "$secret" >"$1/config.ini"
  cp -r "$source/web" "$1/web"
}
get() {  # get PATH: the response's body
  local response
  response=$(http_get "$port" "$1") || return 1
  printf '%s' "${response#*$'\r\n\r\n'}"
}
state_is() {  # state_is NAME STATE: sc query says so
  wine_run sc query "$1" 2>&1 | tr -d '\r' | grep -q "STATE.*$2"
}
comes_to() {  # comes_to NAME STATE: sc query says so within 20 s (a start reports when it serves)
  for _ in $(seq 100); do state_is "$1" "$2" && return 0; sleep 0.2; done
  return 1
}

secret=service-test-secret-$$
port=$(free_port)
folder "$scratch/a" "$port"
folder "$scratch/b" "$port"

echo "== install"
out=$(cd "$scratch" && wine_run "$exe" --install-service --dir "$(winpath "$scratch/a")" --name "$name" 2>&1)
check "--install-service installs ($out)" bash -c '[[ $1 == *"service $2 installed"* ]]' _ "$out" "$name"
check "  ... it is there and stopped" state_is "$name" STOPPED
# (Wine's sc has no qc: the service's registry key says the same.)
key=$(wine_run reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name" 2>&1 | tr -d '\r')
check "  ... starts automatically, as ravelin.exe --service in its folder" bash -c '
  [[ $1 =~ Start[[:space:]]+REG_DWORD[[:space:]]+0x2 &&
     $1 == *ravelin.exe*"--service --name $2 --dir \"$3\""* ]]' _ "$key" "$name" "$(winpath "$scratch/a")"
out=$(wine_run "$exe" --install-service --dir "$(winpath "$scratch/a")" --name "$name" 2>&1)
check "  ... a second time under the same name is refused" \
  bash -c '[[ $1 == *"already installed"* ]]' _ "$out"

echo "== start"
check "net start starts it" wine_run net start "$name"
check "  ... sc query says RUNNING once it serves" comes_to "$name" RUNNING
check "  ... the panel answers" answers_test_page "$port"
check "  ... the status frame reads the simulator" \
  bash -c '[[ $1 == *"parent.status[\"sw\"] = 50.0000;"* ]]' _ "$(get "/$secret/index.php?cl=dat")"
check "  ... from its own folder: the journal is there" test -s "$scratch/a/journal.csv"

echo "== a second instance on the same web port"
wine_run "$exe" --install-service --dir "$(winpath "$scratch/b")" --name "$other" >/dev/null 2>&1
# (Wine's net start says a service started once its process is there; Windows' waits for the
# service to say how its start went. The state tells.)
wine_run net start "$other" >"$scratch/net-start.out" 2>&1
check "the second instance's start fails: it is stopped" comes_to "$other" STOPPED
query=$(wine_run sc query "$other" 2>&1 | tr -d '\r')
check "  ... with its exit status as the service's own exit code" \
  bash -c '[[ $1 =~ SERVICE_EXIT_CODE[^0-9]*1[^0-9] || $1 =~ SERVICE_EXIT_CODE.*0x1 ]]' _ "$query"
check "  ... its ravelin.log says why" grep -q "cannot listen on port $port" "$scratch/b/ravelin.log"
check "  ... the first still serves" answers_test_page "$port"

echo "== stop"
begun=$SECONDS
check "net stop stops it" wine_run net stop "$name"
took=$((SECONDS - begun))
check "  ... within 10 s (took $took s)" test "$took" -le 10
check "  ... sc query says STOPPED" state_is "$name" STOPPED
check "  ... the web port is closed" bash -c '! exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$port" 2>/dev/null
journal=$scratch/a/journal.csv
check "  ... the journal ends with a whole line" bash -c '[[ $(tail -c 2 "$1" | od -An -c | tr -d " ") == "\r\n" ]]' _ "$journal"
check "  ... its last row: the port closed" bash -c 'tail -n 1 "$1" | grep -q ",PORT,.*closed"' _ "$journal"

echo "== remove"
out=$(wine_run "$exe" --remove-service --name "$name" 2>&1)
check "--remove-service removes it ($out)" bash -c '[[ $1 == *"service $2 removed"* ]]' _ "$out" "$name"
check "  ... sc query finds it no more" bash -c '! "$1" sc query "$2" >/dev/null 2>&1' _ \
  "$build/wine-run" "$name"
out=$(wine_run "$exe" --remove-service --name "$name" 2>&1)
check "  ... removing it again says there is none" bash -c '[[ $1 == *"no service named"* ]]' _ "$out"
wine_run "$exe" --remove-service --name "$other" >/dev/null 2>&1

echo "== the service options only where they belong"
out=$(wine_run "$exe" --service --name "$name" 2>&1)
check "--service by hand explains itself" bash -c '[[ $1 == *"what the service manager starts"* ]]' _ "$out"
out=$(wine_run "$exe" --install-service --name "bad name" 2>&1)
check "a name with a blank is refused" bash -c '[[ $1 == *"service name"* ]]' _ "$out"
((failures == 0)) || {
  for f in "$scratch"/*/ravelin.log; do echo "--- $f"; cat "$f"; done
  exit 1
}

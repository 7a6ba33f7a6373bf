#!/usr/bin/env bash
# The Debian packages on this machine, as root: install -> reinstall -> upgrade -> purge, with
# what each step must leave, and the machine put back as it was found. Between the steps the
# installed program serves the panel as the service's user against the device simulator.
#
# It changes the machine (packages, the user ravelin, /etc, /var/lib), so it is no CTest test:
# CI's package stage runs it after scripts/package. It refuses to run where any of it is
# there already.
# Usage: package_cycle_test.sh DEB_DIR DEVSIM   (DEB_DIR as scripts/package leaves it)
set -euo pipefail
trap 'echo "stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
debs=$(cd "$1" && pwd) devsim=$(readlink -f "$2")
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$source/tests/install/checks.sh"
packages=(ravelin-server ravelin ravelin-common libferrolib1 libferrolib-dev)

[[ $(id -u) -eq 0 ]] || { echo "package_cycle_test: needs root" >&2; exit 1; }
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files'; then
    echo "package_cycle_test: $p is on this machine already; not touching it" >&2
    exit 1
  fi
done
if getent passwd ravelin >/dev/null || getent group ravelin >/dev/null || [[ -e /etc/ravelin ]] ||
  [[ -e /var/lib/ravelin ]] || [[ -e /usr/bin/ravelin ]]; then
  echo "package_cycle_test: a user, group or folder ravelin is here already; not touching it" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/ravelin-cycle-XXXXXX)
chmod 0755 "$scratch"
wants=/etc/systemd/system/multi-user.target.wants/ravelin.service
pids=()
stop_programs() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
# Puts the machine back whatever happened: our packages, user, group, folders, links and
# statoverrides go.
restore() {
  stop_programs
  local installed=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files' &&
      installed+=("$p")
  done
  ((${#installed[@]})) && dpkg --purge "${installed[@]}" >/dev/null 2>&1
  dpkg-statoverride --remove /var/lib/ravelin >/dev/null 2>&1 || true
  getent passwd ravelin >/dev/null && userdel ravelin
  getent group ravelin >/dev/null && groupdel ravelin
  rm -rf /etc/ravelin /var/lib/ravelin "$wants" "$scratch"
  rm -f /var/lib/systemd/deb-systemd-helper-enabled/ravelin.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/ravelin.service
  return 0
}
trap restore EXIT

stat_is() { [[ $(stat -c '%U:%G %a' "$1") == "$2" ]]; }
in_dialout() { id -nG ravelin 2>/dev/null | tr ' ' '\n' | grep -qx dialout; }

deb() { ls "$debs/$1"_*.deb; }
version=$(dpkg-deb -f "$(deb ravelin-server)" Version)

# --- The upgrade: the same packages at a higher version, with a changed panel.
up="$scratch/upgrade"
mkdir -p "$up"
new_version="$version+cycle1"
marker="/* upgraded panel $new_version */"
for p in ravelin-server ravelin-common; do
  dpkg-deb -R "$(deb $p)" "$up/$p"
  sed -i "s/^Version: .*/Version: $new_version/; s/(= $version)/(= $new_version)/" \
    "$up/$p/DEBIAN/control"
done
echo "$marker" >>"$up/ravelin-common/usr/share/ravelin/web/ravelin.css"
(cd "$up/ravelin-common" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
for p in ravelin-server ravelin-common; do
  dpkg-deb --root-owner-group -b "$up/$p" "$up/${p}_$new_version.deb" >/dev/null
done

# --- The program as the service runs it: user ravelin, start folder /var/lib/ravelin, the
# device simulator (run as ravelin too, so that its pseudo-terminal is ravelin's).
port="" secret=""
# serve: a new simulator, the administrator's settings naming it (the same file, rewritten in
# place: owner and mode stay), and the program.
serve() {
  stop_programs
  local run="$scratch/run"
  rm -rf "$run" && mkdir -p "$run" && chown ravelin "$run"
  runuser -u ravelin -- "$devsim" --path-file "$run/device" --link "$run/serial-device" \
    --start 2048 --rate 0 --exit-with-parent 1 >/dev/null 2>&1 &
  pids+=($!)
  wait_for_device "$run/device"
  printf 'DEVICE|%s\r\nWEBPORT|%s\r\nWEBBIND|127.0.0.1\r\nWEBPASS|%s\r\nTIMEOUT|1000\r\nJOURNAL|journal.csv\r\n' \
    "$run/serial-device" "$port" "$secret" >/etc/ravelin/config.ini
  cp -p /etc/ravelin/config.ini "$scratch/config.ini.admin"
  (cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY "$source/scripts/no-console" \
    runuser -u ravelin -- /usr/bin/ravelin --headless --dir /var/lib/ravelin) \
    >"$scratch/ravelin.out" 2>"$scratch/ravelin.err" &
  pids+=($!)
}
get() {  # get PATH: the response's body
  local response
  response=$(http_get "$port" "$1") || return 1
  printf '%s' "${response#*$'\r\n\r\n'}"
}
wait_up() { answers_test_page "$port"; }
pass() { grep -a '^WEBPASS|' /etc/ravelin/config.ini | tr -d '\r' | cut -d'|' -f2; }

echo "== install"
dpkg -i "$(deb ravelin-common)" "$(deb ravelin-server)" "$(deb libferrolib1)" \
  "$(deb libferrolib-dev)" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
check "the system user ravelin, no login, in dialout" \
  bash -c '[[ $(getent passwd ravelin | cut -d: -f3) -lt 1000 &&
    $(getent passwd ravelin | cut -d: -f7) == /usr/sbin/nologin ]]'
check "  ... in dialout" in_dialout
ini=/etc/ravelin/config.ini
check "$ini is root:ravelin 0640" stat_is "$ini" "root:ravelin 640"
check "  ... ends every line with CR LF" bash -c '[[ -s $1 ]] && ! grep -qv $'"'"'\r$'"'"' "$1"' _ "$ini"
check "  ... has port 8080 and a random 20-character WEBPASS" \
  bash -c 'grep -qx $'"'"'WEBPORT|8080\r'"'"' "$1" && [[ $2 =~ ^[A-Za-z0-9]{20}$ ]]' _ "$ini" "$(pass)"
check "/var/lib/ravelin is ravelin:ravelin 0750" stat_is /var/lib/ravelin "ravelin:ravelin 750"
check "  ... links config.ini and web/" bash -c '
  [[ $(readlink /var/lib/ravelin/config.ini) == /etc/ravelin/config.ini &&
     $(readlink /var/lib/ravelin/web) == /usr/share/ravelin/web ]]'
check "the service is neither enabled nor started" test ! -e "$wants"
check "ravelin is the program without a window" \
  bash -c '[[ $(readlink -f /usr/bin/ravelin) == /usr/bin/ravelin-headless ]]'
check "no Qt library in the server program" bash -c '! ldd /usr/bin/ravelin-headless | grep -qi qt'
check "ravelin --check as the service user reads the settings from /etc" \
  bash -c 'runuser -u ravelin -- ravelin --check --dir /var/lib/ravelin 2>&1 |
    grep -q "settings of /var/lib/ravelin/config.ini"'
check "systemd-analyze verify accepts the installed unit" \
  systemd-analyze verify /lib/systemd/system/ravelin.service
check_unit_exposure /lib/systemd/system/ravelin.service
check "libferrolib.so.1 is known to the loader" bash -c 'ldconfig -p | grep -q "libferrolib.so.1 "'
write_ferrolib_caller "$scratch/caller.c"
check "a caller builds against libferrolib-dev and runs" bash -c '
  cc -o "$1/caller" "$1/caller.c" -lferrolib && [[ $("$1/caller") == 3421780262 ]]' _ "$scratch"
check "  ... with the flags pkg-config gives for ferrolib" bash -c '
  cc -o "$1/caller-pc" "$1/caller.c" $(pkg-config --cflags --libs ferrolib) &&
    [[ $("$1/caller-pc") == 3421780262 ]]' _ "$scratch"

# The administrator's settings: the simulator, a free port on loopback, the same secret.
secret=$(pass)
port=$(free_port)
serve
check "the installed program serves the panel" wait_up
check "  ... the status frame reads the simulator" \
  bash -c '[[ $1 == *"parent.status[\"sw\"] = 50.0000;"* ]]' _ "$(get "/$secret/index.php?cl=dat")"
# (Files are served without their leading and trailing blanks.)
check "  ... the packaged ravelin.css" \
  bash -c '[[ $(tr -d " \t\r\n" <<<"$1") == "$(tr -d " \t\r\n" </usr/share/ravelin/web/ravelin.css)" ]]' _ \
  "$(get "/$secret/ravelin.css")"
check "  ... its journal file is in /var/lib/ravelin" test -s /var/lib/ravelin/journal.csv
stop_programs

echo "== one instance per device (ravelin@NAME)"
# No systemd runs here: each instance runs as its unit would, the unit's own ExecStartPre and
# ExecStart with %i its name, as the user ravelin, in the folder StateDirectory= would make.
instance_unit=/lib/systemd/system/ravelin@.service
check "systemd-analyze verify accepts an instance of ravelin@.service" \
  bash -c 'cp "$1" "$2/ravelin@ttyUSB1.service" && systemd-analyze verify "$2/ravelin@ttyUSB1.service"' \
  _ "$instance_unit" "$scratch"
check_unit_exposure "$scratch/ravelin@ttyUSB1.service"
unit_line() { sed -n "s/^$1=//p" "$instance_unit" | sed "s/%i/$2/g"; }
declare -A instance_pid
start_instance() {  # start_instance NAME SIMULATOR_START WEBPORT: its own simulator and settings
  local name=$1 run="$scratch/run-$1"
  rm -rf "$run" && mkdir -p "$run" && chown ravelin "$run"
  runuser -u ravelin -- "$devsim" --path-file "$run/device" --link "$run/serial-device" \
    --start "$2" --rate 0 --exit-with-parent 1 >/dev/null 2>&1 &
  pids+=($!)
  wait_for_device "$run/device"
  install -d -m 0755 "/etc/ravelin/$name"
  printf 'DEVICE|%s\r\nWEBPORT|%s\r\nWEBBIND|127.0.0.1\r\nWEBPASS|%s\r\nTIMEOUT|1000\r\n' \
    "$run/serial-device" "$3" "$secret" >"/etc/ravelin/$name/config.ini"
  chown root:ravelin "/etc/ravelin/$name/config.ini" && chmod 0640 "/etc/ravelin/$name/config.ini"
  install -d -o ravelin -g ravelin -m 0750 "/var/lib/ravelin/$name"
  runuser -u ravelin -- sh -c "$(unit_line ExecStartPre "$name")"
  # shellcheck disable=SC2046
  (cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY "$source/scripts/no-console" \
    runuser -u ravelin -- $(unit_line ExecStart "$name")) \
    >"$scratch/ravelin-$name.out" 2>"$scratch/ravelin-$name.err" &
  pids+=($!)
  instance_pid[$name]=$!
}
frame() { http_get "$1" "/$secret/index.php?cl=dat"; }
port_a=$(free_port) port_b=$(free_port)
start_instance ttyUSB0 2048 "$port_a"
start_instance ttyUSB1 1024 "$port_b"
both_up() { answers_test_page "$port_a" && answers_test_page "$port_b"; }
check "two instances serve their panels at once" both_up
check "  ... each reads its own device" bash -c '
  [[ $1 == *"parent.status[\"sw\"] = 50.0000;"* && $2 == *"parent.status[\"sw\"] = 25.0000;"* ]]' \
  _ "$(frame "$port_a")" "$(frame "$port_b")"
check "  ... each with its settings and the panel linked into its own folder" bash -c '
  [[ $(readlink /var/lib/ravelin/ttyUSB1/config.ini) == /etc/ravelin/ttyUSB1/config.ini &&
     $(readlink /var/lib/ravelin/ttyUSB1/web) == /usr/share/ravelin/web ]]'
kill "${instance_pid[ttyUSB0]}"
wait "${instance_pid[ttyUSB0]}" 2>/dev/null || true
check "stopping one leaves the other serving" \
  bash -c '[[ $1 == *"parent.status[\"sw\"] = 25.0000;"* ]]' _ "$(frame "$port_b")"
start_instance ttyUSB2 512 "$port_b"
third=${instance_pid[ttyUSB2]} status=running
for _ in $(seq 300); do kill -0 "$third" 2>/dev/null || break; sleep 0.1; done
kill -0 "$third" 2>/dev/null || { status=0; wait "$third" || status=$?; }
# The holder runs as the same user, so the line names it.
check "a third instance on a taken WEBPORT ends with status 1 and names the holder" bash -c '
  [[ $1 == 1 ]] && grep -q "cannot listen on port $2.*port in use by ravelin.* (pid [0-9]\+)" "$3"' \
  _ "$status" "$port_b" "$scratch/ravelin-ttyUSB2.err"
stop_programs

echo "== reinstall (the administrator changed the folder's mode and the user's groups)"
chmod 0700 /var/lib/ravelin
gpasswd -d ravelin dialout >/dev/null
systemctl enable ravelin.service >/dev/null 2>&1 || true
[[ -L $wants ]] || ln -s /lib/systemd/system/ravelin.service "$wants"
dpkg -i "$(deb ravelin-common)" "$(deb ravelin-server)" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; exit 1; }
check "the folder keeps the administrator's mode" stat_is /var/lib/ravelin "ravelin:ravelin 700"
check "dialout is not added again" bash -c '! id -nG ravelin | tr " " "\n" | grep -qx dialout'
check "the settings are kept byte for byte" cmp -s "$ini" "$scratch/config.ini.admin"
check "  ... with their owner and mode" stat_is "$ini" "root:ravelin 640"
check "the service stays enabled" test -L "$wants"
dpkg-statoverride --add ravelin ravelin 0710 /var/lib/ravelin
dpkg -i "$(deb ravelin-server)" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
check "a dpkg-statoverride for the folder is applied" stat_is /var/lib/ravelin "ravelin:ravelin 710"
dpkg-statoverride --remove /var/lib/ravelin
chmod 0750 /var/lib/ravelin

echo "== the desktop program beside it"
dpkg -i "$(deb ravelin)" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
check "ravelin is now the program with its window" \
  bash -c '[[ $(readlink -f /usr/bin/ravelin) == /usr/bin/ravelin-window ]]'
check "  ... and the man page follows" \
  bash -c '[[ $(readlink -f /usr/share/man/man1/ravelin.1.gz) == /usr/share/man/man1/ravelin-window.1.gz ]]'
dpkg --purge ravelin >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
check "without it ravelin is the server program again" \
  bash -c '[[ $(readlink -f /usr/bin/ravelin) == /usr/bin/ravelin-headless ]]'

echo "== upgrade to $new_version"
serve
check "the program runs before the upgrade" wait_up
dpkg -i "$up/ravelin-common_$new_version.deb" "$up/ravelin-server_$new_version.deb" \
  >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
check "version $new_version is installed" \
  bash -c '[[ $(dpkg-query -W -f="\${Version}" ravelin-server) == "$1" ]]' _ "$new_version"
check "the served panel is the new one" \
  bash -c '[[ $1 == *"$2"* ]]' _ "$(get "/$secret/ravelin.css")" "$marker"
check "the settings are kept byte for byte" cmp -s "$ini" "$scratch/config.ini.admin"
check "the service stays enabled" test -L "$wants"
check "the post-install restarts a running service on upgrade (try-restart)" \
  grep -q "deb-systemd-invoke try-restart 'ravelin.service'" /var/lib/dpkg/info/ravelin-server.postinst
stop_programs

echo "== purge"
dpkg --purge ravelin-server ravelin-common libferrolib-dev libferrolib1 >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; exit 1; }
check "no package is left" bash -c 'for p in "$@"; do
    dpkg-query -W -f="\${Status}" "$p" 2>/dev/null | grep -q "installed\|config-files" && exit 1
  done; exit 0' _ "${packages[@]}"
check "/etc/ravelin is gone (the web password with it)" test ! -e /etc/ravelin
check "/var/lib/ravelin is gone (the journal with it)" test ! -e /var/lib/ravelin
check "the user and the group are gone" bash -c '! getent passwd ravelin && ! getent group ravelin'
check "dialout names no ravelin" bash -c '! getent group dialout | grep -qw ravelin'
check "the enable link is gone" test ! -e "$wants" -a ! -L "$wants"
check "the alternative is gone" bash -c '[[ ! -e /usr/bin/ravelin && ! -L /usr/bin/ravelin &&
  ! -e /var/lib/dpkg/alternatives/ravelin ]]'
check "the loader forgot libferrolib" bash -c '! ldconfig -p | grep -q libferrolib'

end_checks "$scratch/ravelin.err"
echo "package cycle: all checks passed"

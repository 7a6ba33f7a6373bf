# shellcheck shell=bash
# Sourced by install_test.sh and package_cycle_test.sh: counted checks, a free port on loopback,
# a GET to the program, the waits for the simulator's device and for the program's test page,
# the service unit's exposure and a C program that calls ferrolib.

failures=0
check() {  # check DESCRIPTION COMMAND...: "ok" or "FAIL", the failures counted
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

free_port() {  # a TCP port that is free on 127.0.0.1 now
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_device() {  # wait_for_device FILE: up to 10 s, until the simulator's --path-file is written
  for _ in $(seq 200); do [[ -s $1 ]] && break; sleep 0.05; done
}

http_get() {  # http_get PORT PATH: the program's whole response
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' "$2" >&3
  timeout 5 cat <&3 || true
  exec 3<&- 3>&-
}

answers_test_page() {  # answers_test_page PORT: whether the program serves its test page within 10 s
  for _ in $(seq 100); do
    [[ $(http_get "$1" /mjnj8419.vum 2>/dev/null) == *Test* ]] && return 0
    sleep 0.1
  done
  return 1
}

check_unit_exposure() {  # check_unit_exposure UNIT: systemd-analyze's score, at most 2.0
  local score
  score=$(systemd-analyze security --offline=yes "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p') || true
  echo "     systemd-analyze security --offline=yes: $score"
  check "the unit's exposure is at most 2.0" awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }'
}

write_ferrolib_caller() {  # write_ferrolib_caller FILE: C source that prints CRC32("123456789")
  cat >"$1" <<'C'
#include <ferrolib.h>
#include <stdio.h>
int main(void) { printf("%lu\n", (unsigned long)qvx_CRC32("123456789")); return 0; }
C
}

end_checks() {  # end_checks FILE: after a failed check, FILE (the program's standard error) and exit 1
  ((failures == 0)) && return 0
  echo "--- ravelin's standard error:"
  cat "$1" || true
  exit 1
}

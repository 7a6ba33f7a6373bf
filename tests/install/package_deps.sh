#!/usr/bin/env bash
# What installing a package costs on a minimal Debian system: apt-get -s against a dpkg status
# that holds only this machine's required and essential packages (what a minbase system has),
# with the packages' Installed-Size summed. Fails when the server package would pull in Qt.
# Usage: package_deps.sh DEB_DIR   (prints one line per package set)
set -euo pipefail
debs=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The minimal status: this machine's installed packages of priority required or essential, of
# its own architecture, with what they depend on (the installed choice of each alternative).
python3 - "$(dpkg --print-architecture)" >"$scratch/status" <<'PY'
import re, sys
arch = sys.argv[1]
stanzas = open("/var/lib/dpkg/status", encoding="utf-8").read().strip().split("\n\n")
pkgs, provides = {}, {}
for st in stanzas:
    fields = dict(re.findall(r"^([\w-]+): ?(.*)$", st, re.M))
    if fields.get("Status") != "install ok installed" or fields.get("Architecture") not in (arch, "all"):
        continue
    pkgs[fields["Package"]] = (st, fields)
    for p in fields.get("Provides", "").split(","):
        if p.strip():
            provides.setdefault(p.split("(")[0].strip(), fields["Package"])
def installed(name):
    name = name.split(":")[0].split("(")[0].strip()
    return name if name in pkgs else provides.get(name)
todo = [n for n, (_, f) in pkgs.items() if f.get("Priority") == "required" or f.get("Essential") == "yes"]
keep = set()
while todo:
    n = todo.pop()
    if n in keep:
        continue
    keep.add(n)
    f = pkgs[n][1]
    for field in ("Pre-Depends", "Depends"):
        for group in filter(None, (g.strip() for g in f.get(field, "").split(","))):
            for alt in group.split("|"):
                hit = installed(alt)
                if hit:
                    todo.append(hit)
                    break
print("\n\n".join(pkgs[n][0] for n in sorted(keep)) + "\n")
PY

# cost NAME DEB...: the packages apt would install with the given ones, and their size (the
# given ones included).
cost() {
  local name=$1 kib count deb
  shift
  apt-get -s -o Dir::State::status="$scratch/status" -o Debug::NoLocking=1 \
    install --no-install-recommends "$@" >"$scratch/$name.sim" 2>&1 ||
    { cat "$scratch/$name.sim" >&2; return 1; }
  # Sizes from apt's lists in one call; the local .debs from their own control fields.
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' "$scratch/$name.sim" >"$scratch/$name.want"
  count=$(wc -l <"$scratch/$name.want")
  kib=$( (xargs -r apt-cache show --no-all-versions <"$scratch/$name.want" 2>/dev/null || true) |
    awk '/^Installed-Size:/ { s += $2 } END { print s + 0 }')
  for deb in "$@"; do kib=$((kib + $(dpkg-deb -f "$deb" Installed-Size))); done
  awk -v n="$name" -v c="$count" -v k="$kib" \
    'BEGIN { printf "%-16s %3d packages, %7.1f MiB installed\n", n, c, k / 1024 }'
  grep '^Inst ' "$scratch/$name.sim" | cut -d' ' -f2 >"$scratch/$name.list"
}

cost ravelin-server "$debs"/ravelin-server_*.deb "$debs"/ravelin-common_*.deb
cost ravelin "$debs"/ravelin_*_*.deb "$debs"/ravelin-common_*.deb
if grep -i 'qt' "$scratch/ravelin-server.list"; then
  echo "FAIL ravelin-server pulls in Qt (above)"
  exit 1
fi
echo "ok   ravelin-server pulls in no Qt package"

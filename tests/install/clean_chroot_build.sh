#!/usr/bin/env bash
# Builds the Debian packages in a clean Debian 12 chroot that holds a minimal system with
# build-essential (which Debian's build policy assumes) and exactly the Build-Depends of
# debian/control, nothing else: a build dependency that debian/control forgets fails here even
# though this machine has it installed. The build runs as an unprivileged user without network;
# every binary package of debian/control must come out.
#
# The prepared chroot is kept as a tarball in a cache folder outside the checkout, named by a
# hash of the Build-Depends, the suite, the architecture and the mirror: only the first run
# debootstraps and installs (minutes, needs the network); later runs unpack it. A tarball older
# than RAVELIN_CHROOT_MAX_DAYS (30) is made afresh, so the chroot follows Debian's updates.
#
# Needs root and debootstrap (scripts/setup installs it). What runs in the chroot gets a /proc of
# its own and the few device nodes debootstrap makes, never the machine's /dev (no /dev/ttyS*).
# Usage: clean_chroot_build.sh SOURCE_DIR OUT_DIR   (the .debs and build.log land in OUT_DIR)
# Environment: RAVELIN_CHROOT_CACHE (default /var/cache/ravelin-ci), RAVELIN_CHROOT_MAX_DAYS.
set -euo pipefail

# Everything runs in a mount namespace of its own: what is mounted into the chroot is gone when
# the script ends, however it ends (also when killed), and the machine never sees it.
if [[ ${RAVELIN_CHROOT_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "clean_chroot_build: needs root (debootstrap, chroot)" >&2; exit 2; }
  RAVELIN_CHROOT_NS=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi

[[ $# -eq 2 ]] || { echo "usage: clean_chroot_build.sh SOURCE_DIR OUT_DIR" >&2; exit 2; }
src=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
suite=bookworm
arch=$(dpkg --print-architecture)
cache=${RAVELIN_CHROOT_CACHE:-/var/cache/ravelin-ci}
max_days=${RAVELIN_CHROOT_MAX_DAYS:-30}
jobs=$(nproc)
user=builder
log=$out/build.log
command -v debootstrap >/dev/null ||
  { echo "clean_chroot_build: debootstrap is missing (scripts/setup installs it)" >&2; exit 1; }

# The declared build dependencies, one line, no trailing comma (apt-get satisfy takes them).
build_deps=$(perl -MDpkg::Control::Info -e '
  my $s = Dpkg::Control::Info->new($ARGV[0])->get_source;
  my @d = map { s/^\s+|\s+$//gr } map { split /,/ } grep { defined }
          map { $s->{$_} } qw(Build-Depends Build-Depends-Arch Build-Depends-Indep);
  print join(", ", map { s/\s+/ /gr } grep { length } @d), "\n"' "$src/debian/control")
# Every binary package and the architecture its file is named with.
mapfile -t binaries < <(perl -MDpkg::Control::Info -e '
  for my $p (Dpkg::Control::Info->new($ARGV[0])->get_packages) {
    my $a = $p->{Architecture} eq "all" ? "all" : $ARGV[1];
    print "$p->{Package} $a\n";
  }' "$src/debian/control" "$arch")

# The machine's own Debian mirror (what its /etc/apt uses) for the suite and its -updates and
# -security suites, as one-line sources for the chroot; the mirror of the suite itself is
# debootstrap's.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Identifier: Packages' 'Target-Of: deb' |
  awk -v s="$suite" '$2 == s || index($2, s "-") == 1 {
      key = $1 " " $2
      if (!(key in c)) order[n++] = key
      if (index(" " c[key] " ", " " $3 " ") == 0) c[key] = c[key] " " $3
    }
    END { for (i = 0; i < n; i++) print "deb " order[i] c[order[i]] }')
mirror=$(awk -v s="$suite" '$3 == s { print $2; exit }' <<<"$sources")
[[ -n $mirror ]] || { echo "clean_chroot_build: no $suite source in this machine's apt sources" >&2; exit 1; }
# The machine's proxy for apt, if any: given to debootstrap and the chroot's apt while preparing,
# never kept in the cached tarball.
eval "$(apt-config shell apt_http_proxy Acquire::http::Proxy apt_https_proxy Acquire::https::Proxy)"
http_proxy=${http_proxy:-${apt_http_proxy:-}}
https_proxy=${https_proxy:-${apt_https_proxy:-}}
[[ -z $http_proxy ]] || export http_proxy
[[ -z $https_proxy ]] || export https_proxy

key=$(printf '%s\n' "$build_deps" "$suite" "$arch" "$sources" "variant=buildd user=$user v1" |
  sha256sum | cut -c1-16)
tarball=$cache/chroot-$suite-$arch-$key.tar.zst

# Scratch folders in the cache folder: unmounted and removed on every way out, after what runs in
# them has ended.
scratch=()
child=
cleanup() {
  local rc=$? d m
  if [[ -n $child ]]; then
    # The namespace's first process (unshare's child) takes no signal from outside that it has no
    # handler for, and the build user's processes lost unshare's --kill-child with their root
    # rights: SIGKILL to that first process ends every process of the namespace.
    # shellcheck disable=SC2046
    kill -KILL $(ps -o pid= --ppid "$child") "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  rm -f "$tarball.tmp"
  for d in "${scratch[@]}"; do
    # Deepest first; what debootstrap mounted and left behind after a failure too.
    awk -v d="$d" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo |
      sort -r | while read -r m; do umount "$m" || umount -l "$m"; done
    if awk -v d="$d" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' \
      /proc/self/mountinfo; then
      echo "clean_chroot_build: $d is still mounted; left in place" >&2
      rc=1
    else
      rm -rf --one-file-system "$d"
    fi
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# contained [UNSHARE_OPTION...] CMD...: runs CMD in a PID namespace of its own, in the background,
# so that a signal to this script ends it at once, and with it everything it started.
contained() {
  local rc=0
  unshare --pid --fork --kill-child "$@" &
  child=$!
  wait "$child" || rc=$?
  child=
  return "$rc"
}
# in_root ROOT CMD...: as root in the chroot, with a plain environment and a /proc of its own.
in_root() {
  local root=$1
  shift
  contained --mount-proc="$root/proc" chroot "$root" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# in_user ROOT CMD...: as the build user in the chroot's source folder, without network.
in_user() {
  local root=$1
  shift
  contained --net --mount-proc="$root/proc" chroot --userspec="$user:$user" "$root" \
    /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/$user LANG=C.UTF-8 \
    sh -c 'cd /build/ravelin && exec "$@"' sh "$@"
}
# failed WHAT: the log's first errors and its end, then the failure.
failed() {
  {
    grep -E -m 8 -A 4 'CMake Error|: error|^E: ' "$log" || true
    echo "-- end of $log:"
    tail -n 20 "$log"
    echo "clean_chroot_build: $1 failed"
  } >&2
  exit 1
}

# The prepared chroot: minimal system, build-essential, the Build-Depends, the build user.
prepare() {
  local root
  root=$(mktemp -d "$cache/prepare.XXXXXX")
  scratch+=("$root")
  chmod 755 "$root" # the chroot's /
  echo "chroot: debootstrap $suite ($arch, variant buildd) from $mirror"
  contained debootstrap --variant=buildd --arch="$arch" "$suite" "$root" "$mirror" >>"$log" 2>&1 ||
    failed debootstrap
  rm -f "$root/dev/console" # which may be the machine's serial console
  printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
  rm -f "$root/etc/apt/sources.list.d"/*
  {
    [[ -z $http_proxy ]] || printf 'Acquire::http::Proxy "%s";\n' "$http_proxy"
    [[ -z $https_proxy ]] || printf 'Acquire::https::Proxy "%s";\n' "$https_proxy"
  } >"$root/etc/apt/apt.conf.d/01proxy"
  # Nothing installed in the chroot starts a service.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  echo "chroot: installing the Build-Depends: $build_deps"
  {
    in_root "$root" apt-get update &&
      in_root "$root" apt-get satisfy -y --no-install-recommends "$build_deps" &&
      in_root "$root" apt-get clean &&
      in_root "$root" useradd --create-home --user-group "$user"
  } >>"$log" 2>&1 || failed "installing the Build-Depends"
  rm -f "$root/etc/apt/apt.conf.d/01proxy"
  rm -rf "$root"/var/lib/apt/lists/* "$root"/tmp/* "$root"/var/tmp/*
  tar -C "$root" --one-file-system --numeric-owner -I 'zstd -T0' -cf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
}

mkdir -p "$cache"
: >"$log"
start=$SECONDS
# One run prepares; another that wants a chroot waits for it.
exec 9>"$cache/.lock"
flock 9
if [[ ! -f $tarball || -z $(find "$tarball" -mtime -"$max_days") ]]; then
  prepare
  # Tarballs of other Build-Depends as old as that would be made afresh too.
  find "$cache" -maxdepth 1 -name "chroot-*.tar.zst" -mtime +"$max_days" -delete
  echo "chroot: prepared in $((SECONDS - start)) s ($(du -h "$tarball" | cut -f1) tarball)"
fi
root=$(mktemp -d "$cache/build.XXXXXX")
scratch+=("$root")
# The build's chroot lives in memory where there is plenty (about 2 GiB with the build), so that
# unpacking, building and removing it cost no disk writes.
if (($(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo) >= 8)); then
  mount -t tmpfs -o size=6g,mode=755 ravelin-chroot "$root"
fi
tar -C "$root" --numeric-owner -I zstd -xf "$tarball"
chmod 755 "$root"
flock -u 9
rm -f "$root/dev/console"
if compgen -G "$root/dev/ttyS*" >/dev/null; then
  echo "clean_chroot_build: the chroot has serial ports in /dev" >&2
  exit 1
fi
echo "chroot: ready in $((SECONDS - start)) s"

in_root "$root" dpkg-query -W -f='${Package}\n' >"$out/installed.txt"
echo "chroot: $(wc -l <"$out/installed.txt") packages installed (list in $out/installed.txt)"

# The source: the files git knows of, committed or not (as scripts/package takes them).
mkdir -p "$root/build/ravelin"
(cd "$src" && git ls-files -z -co --exclude-standard) |
  tar -C "$src" --null --ignore-failed-read -T - -cf - | tar -C "$root/build/ravelin" -xf -
in_root "$root" chown -R "$user:$user" /build

in_user "$root" dpkg-checkbuilddeps >>"$log" 2>&1 || failed dpkg-checkbuilddeps
echo "chroot: dpkg-checkbuilddeps ok; dpkg-buildpackage -us -uc -b as $user (log: $log)"
build_start=$SECONDS
in_user "$root" dpkg-buildpackage -us -uc -b -j"$jobs" >>"$log" 2>&1 || failed dpkg-buildpackage
echo "chroot: built in $((SECONDS - build_start)) s"

rm -f "$out"/*.deb
missing=0
for line in "${binaries[@]}"; do
  read -r name a <<<"$line"
  debs=("$root/build/${name}_"*"_$a.deb")
  if [[ -f ${debs[0]} ]] && dpkg-deb --info "${debs[0]}" >/dev/null; then
    cp "${debs[0]}" "$out/"
    printf 'ok   %s\n' "$(basename "${debs[0]}")"
  else
    printf 'FAIL %s (%s) did not come out\n' "$name" "$a"
    missing=1
  fi
done
((!missing)) || exit 1
echo "chroot: all ${#binaries[@]} packages built in $((SECONDS - start)) s"

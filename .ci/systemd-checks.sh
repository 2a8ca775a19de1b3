#!/usr/bin/env bash
# The packages under a real systemd: boots Debian 12 in a container
# (systemd-nspawn, private network) from a cached debootstrap root, installs
# the packages, starts the camera simulator and thermometry.service as the
# service README's trial without a camera does, and checks what clients see:
#
#   1. Node.js 18 (Debian's) reaches net.connect(9000, "localhost"), which it
#      tries on ::1 alone; clients on 127.0.0.1 and on ::1 get readings.
#   2. A client that reconnects all the time (a connect alone every 50 ms,
#      and a connect that reads a line after each other) is never refused
#      across systemctl restart thermometry and across a reinstall of the
#      package, the port never stops listening (watched every 5 ms), and
#      readings come again once the service is ready.
#   3. MQTT, with Debian's mosquitto in the container and a password that is
#      new every run: without /etc/thermometry/thermometry.mqtt the service
#      starts and says it publishes nothing; with it, after a restart, a
#      subscriber gets the retained status and camera state (online) and the
#      readings, and the password is in none of the service's command lines,
#      environments and log lines; after systemctl stop the retained status
#      is offline. The restart and the reinstall of 2. run with MQTT on.
#   4. An upgrade from release 1.1.0 (built from its commit in this
#      repository, once, and cached beside the root), in a second container:
#      thermometry.service started by hand as that release's README says
#      (not enabled) and an enabled instance, thermometry@cam2, each with a
#      reconnecting client, then apt-get install of the packages under test:
#      each port closes once at most, briefly (from the old program's exit
#      to the start of its socket), each socket unit then holds its port,
#      each service runs the new program, and a restart refuses no one.
#   5. HTTP: THERMOMETRY_HTTP=8080 in the environment file, a reload and a
#      restart give thermometry-http.socket, the program -w 8080 and a
#      /healthz that answers ok; a restart keeps the port's listening socket.
#      The restart and the reinstall of 2. run with HTTP on.
#
#   .ci/systemd-checks.sh [BUILD-DIR | PROGRAM-DEB STANDIN-DEB]
#
# BUILD-DIR (default: build/ci of this tree) holds packages/thermometry_*.deb and
# packages/thermometry-camera-sim_*.deb, for this machine's architecture.
# Prints one ok:, FAIL: or SKIPPED: line per check. Exit status 0 when every
# check passed or the checks cannot run here (not root, no systemd-nspawn, no
# network to make the root), 1 when a check failed, 2 on a usage error.
# With THERMOMETRY_CI_REQUIRE_SYSTEMD=1 (as CI runs it) a check that cannot
# run is a failure too: a stage that ran nothing must not pass.
#
# The root is made once with debootstrap (some 3 to 5 minutes) and kept in
# $THERMOMETRY_CI_CACHE (default /var/cache/thermometry-ci), with the old
# release's packages (half a minute to build) beside it; a run whose recipe
# or old release differs replaces them, so one root is on disk at a time.
# Each boot uses a throw-away overlay of the root, which stays clean.
# debootstrap takes the archive that the machine's apt sources name for the
# suite's main component ($THERMOMETRY_CI_MIRROR instead, where set).
#
# Nothing is left behind: the container, its overlay and everything the run
# mounts live in a private mount and PID namespace that dies with the run,
# and the cgroups made for it are removed at the end.
set -euo pipefail

self="$(readlink -f "$0")"
here="$(dirname "$self")"
cache="${THERMOMETRY_CI_CACHE:-/var/cache/thermometry-ci}"

# The container's root. A change here makes a new root (its hash names the
# directory); bump root_setup when root_setup_files changes what it writes.
suite=bookworm
include=systemd,systemd-sysv,dbus,nodejs,python3,iproute2,mosquitto,mosquitto-clients,libmicrohttpd12
root_setup=1
recipe="suite=$suite variant=minbase include=$include setup=$root_setup"

# The release that the upgrade check installs first: its commit and version.
old_commit=51641a4
old_version=1.1.0

# The machine, the packages under test, the cached root and the old
# release's packages, out here; the checks run inside a private mount and PID
# namespace (systemd/inside.sh), whose end ends everything they started.

started=$SECONDS
me="$(basename "$0")"
usage() { echo "usage: $me [BUILD-DIR | PROGRAM-DEB STANDIN-DEB]" >&2; exit 2; }
skip() {
  [ -z "${THERMOMETRY_CI_REQUIRE_SYSTEMD:-}" ] || fail "systemd checks cannot run: $*"
  echo "SKIPPED: systemd checks: $*"; exit 0
}
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (systemd-nspawn, mounts)"
for tool in systemd-nspawn nsenter unshare flock timeout dpkg-deb; do
  [ -x "$(command -v "$tool" 2>/dev/null)" ] || skip "$tool is not installed (systemd-container, util-linux, coreutils, dpkg)"
done
# In a chroot, or a container without the right to make namespaces or
# without cgroups, there is no way to boot another system.
unshare --mount --pid --fork --mount-proc true 2>/dev/null ||
  skip "cannot make a private mount and PID namespace here (a chroot, or a container without CAP_SYS_ADMIN)"
grep -qE '^[^ ]+ /sys/fs/cgroup(/[^ ]*)? (cgroup2 |cgroup [^ ]*name=systemd)' /proc/self/mounts ||
  skip "no cgroup hierarchy for systemd in /sys/fs/cgroup"

case "$#" in
  0|1)
    dir="${1:-$here/../build/ci}"
    [ -d "$dir" ] || { echo "$me: no directory $dir" >&2; usage; }
    [ -d "$dir/packages" ] && dir="$dir/packages"
    shopt -s nullglob
    programs=("$dir"/thermometry_*.deb) standins=("$dir"/thermometry-camera-sim_*.deb)
    shopt -u nullglob
    ;;
  2) programs=("$1") standins=("$2") ;;
  *) usage ;;
esac
arch="$(dpkg --print-architecture)"
pick() {  # PACKAGE-NAME DEB...: the one deb of that package for this machine
  local name="$1" deb found=""; shift
  for deb in "$@"; do
    [ -f "$deb" ] || { echo "$me: no file $deb" >&2; exit 2; }
    [ "$(dpkg-deb --field "$deb" Package 2>/dev/null)" = "$name" ] || continue
    [ "$(dpkg-deb --field "$deb" Architecture 2>/dev/null)" = "$arch" ] || continue
    [ -z "$found" ] || { echo "$me: more than one $name package for $arch: $found $deb" >&2; exit 2; }
    found="$(readlink -f "$deb")"
  done
  [ -n "$found" ] || { echo "$me: no $name package for $arch among: $*" >&2; exit 2; }
  echo "$found"
}
program_deb="$(pick thermometry "${programs[@]}" "${standins[@]}")"
standin_deb="$(pick thermometry-camera-sim "${programs[@]}" "${standins[@]}")"
echo "packages: $program_deb $standin_deb"

# The cached root: made under an exclusive lock, used under a shared one, so
# that a run never prunes or rebuilds a root that another run boots.
mkdir -p "$cache"
exec {lock_fd}>"$cache/lock"
flock -w 1200 -x "$lock_fd" || fail "the cache $cache stayed locked for 20 minutes"
hash="$(printf '%s' "$recipe" | sha256sum | cut -c1-12)"
root="$cache/$suite-$hash"

# shellcheck source=systemd/root.sh
. "$here/systemd/root.sh"
root_made=cached
if ! root_is_valid; then
  root_made_at=$SECONDS
  make_root
  root_made="made in $((SECONDS - root_made_at)) s"
fi

# shellcheck source=systemd/old-release.sh
. "$here/systemd/old-release.sh"
if ! old_packages_are_valid; then
  old_made_at=$SECONDS
  make_old_packages
  old_made="built in $((SECONDS - old_made_at)) s"
fi
[ -z "$old_missing" ] || old_program="" old_standin="" old_made="none"

# Roots of other recipes, old packages of other releases, and builds that
# were cut short.
for old in "$cache"/"$suite"-* "$cache"/release-* "$cache"/build.*; do
  [ -e "$old" ] || continue
  case "$old" in "$root" | "$root.ok" | "$old_dir" | "$old_dir.ok") continue ;; esac
  rm -rf "$old"
done
flock -s "$lock_fd"

# shellcheck source=systemd/cgroups.sh
. "$here/systemd/cgroups.sh"
trap cleanup EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap 'interrupted 129' HUP

make_cgroups
status=0
(
  for dir in "${cgroups[@]}"; do echo 0 >"$dir/cgroup.procs"; done
  # Should this script be killed outright, unshare and so the run die with it.
  pdeathsig=()
  setpriv --help 2>/dev/null | grep -q -- --pdeathsig && pdeathsig=(setpriv --pdeathsig KILL --)
  exec "${pdeathsig[@]}" unshare --mount-proc --pid --fork --kill-child -- \
    bash "$here/systemd/inside.sh" "$root" "$program_deb" "$standin_deb" "$$" "$old_program" "$old_standin" "$old_missing"
) &
inner=$!
wait "$inner" || status=$?
inner=""
echo "systemd checks took $((SECONDS - started)) s (root: $root_made; $old_version packages: $old_made)"
exit "$status"

#!/usr/bin/env bash
# The journal under the packaged service, two builds in one sitting: boots
# the systemd checks' Debian 12 container (the cached root; made when
# missing) once for each build, installs its packages, starts
# thermometry.service as the service README's trial without a camera does
# (the simulator's own lines kept out of the journal), and with 1, 100 and
# 400 clients measures over a window:
#
#   - the journal's growth: the used bytes of its files, per hour,
#   - the journal's entries, and thermometry.service's among them, per minute,
#   - journald's CPU time and the service's, in ms per second,
#   - journald's "Suppressed N messages from thermometry.service" lines.
#
#   bench/journal_bench.sh BEFORE-BUILD-DIR AFTER-BUILD-DIR [WINDOW-S]
#
# Each BUILD-DIR holds packages/thermometry_*.deb and
# packages/thermometry-camera-sim_*.deb for this machine (cpack -G DEB in the
# build directory). WINDOW-S defaults to 60. Root only; prints a line per
# window, the machine's load before and after, and a table at the end.
set -euo pipefail

self="$(readlink -f "$0")"
ci="$(dirname "$self")/../.ci/systemd"
cache="${THERMOMETRY_CI_CACHE:-/var/cache/thermometry-ci}"
started=$SECONDS
me="$(basename "$0")"
fail() { echo "$me: $*" >&2; exit 1; }
skip() { fail "$*"; }

[ "$#" -ge 2 ] && [ "$#" -le 3 ] || { echo "usage: $me BEFORE-BUILD-DIR AFTER-BUILD-DIR [WINDOW-S]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || fail "needs root (systemd-nspawn, mounts)"
window="${3:-60}"
arch="$(dpkg --print-architecture)"
debs=()
for dir in "$1" "$2"; do
  for name in thermometry thermometry-camera-sim; do
    deb="$(find "$dir/packages" -maxdepth 1 -name "${name}_*_$arch.deb" 2>/dev/null | head -n 1)"
    [ -n "$deb" ] || fail "no ${name}_*_$arch.deb in $dir/packages (cpack -G DEB there)"
    debs+=("$(readlink -f "$deb")")
  done
done

# shellcheck source=../.ci/systemd/root.sh
. "$ci/root.sh"
lock_cache
root_is_valid || make_root
flock -s "$lock_fd"

# shellcheck source=../.ci/systemd/cgroups.sh
. "$ci/cgroups.sh"
trap cleanup EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
status=0
run_inside "$(dirname "$self")/journal_bench_inside.sh" "$root" "$window" "$$" \
  before "${debs[0]}" "${debs[1]}" after "${debs[2]}" "${debs[3]}" || status=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); the bench took $((SECONDS - started)) s"
exit "$status"

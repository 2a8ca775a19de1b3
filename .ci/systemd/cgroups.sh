# shellcheck shell=bash
# The run's own cgroups and the end of the run, whichever way it ends.
# Sourced by .ci/systemd-checks.sh, whose inner is the run's first process.

# systemd-nspawn --keep-unit puts itself and the container into cgroups
# below its own (supervisor/ and payload/) and does not remove them: the run
# gets cgroups of its own, removed when it ends.
cgroups=()
make_cgroups() {
  local mnt type opts rel dir seen=""
  while read -r _ mnt type opts _; do
    # The hierarchies as the system mounts them, each once: a chroot may
    # show them again elsewhere.
    case "$mnt" in /sys/fs/cgroup | /sys/fs/cgroup/*) ;; *) continue ;; esac
    case "$type" in
      cgroup2) rel="$(sed -n 's/^0:://p' /proc/self/cgroup)" ;;
      cgroup) [[ ",$opts," == *,name=systemd,* ]] || continue
              rel="$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)" ;;
      *) continue ;;
    esac
    case " $seen " in *" $type "*) continue ;; esac
    seen="$seen $type"
    remove_stale_cgroups "$mnt${rel%/}"
    dir="$mnt${rel%/}/thermometry-ci-$$"
    mkdir "$dir" && cgroups+=("$dir")
  done </proc/self/mounts
}
# Those of runs that were killed outright (SIGKILL): their run is gone and
# no process is left in them.
remove_stale_cgroups() {  # PARENT
  local dir
  for dir in "$1"/thermometry-ci-*; do
    [ -d "$dir" ] || continue
    kill -0 "${dir##*-}" 2>/dev/null && continue
    [ -z "$(find "$dir" -name cgroup.procs -exec cat {} +)" ] || continue
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}
remove_cgroups() {
  local dir i
  for dir in "${cgroups[@]}"; do
    for i in $(seq 1 50); do
      find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$dir" ] || break
      sleep 0.1
    done
    [ ! -d "$dir" ] || echo "WARNING: cgroup $dir is still there (processes: $(find "$dir" -name cgroup.procs -exec cat {} + | tr '\n' ' '))"
  done
}

inner=""
cleanup() {
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    # unshare --kill-child: the namespace's first process and so all of it die.
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" 2>/dev/null || true
  fi
  remove_cgroups
}
# On a signal the inside halts the container first; it is killed if that
# takes more than 30 s.
interrupted() {
  local child i
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    child="$(cat "/proc/$inner/task/$inner/children" 2>/dev/null || true)"
    for i in $child; do kill -TERM "$i" 2>/dev/null || true; done
    for i in $(seq 1 300); do kill -0 "$inner" 2>/dev/null || break; sleep 0.1; done
  fi
  exit "$1"
}

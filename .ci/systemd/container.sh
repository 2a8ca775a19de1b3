# shellcheck shell=bash
# The systemd checks' containers: each boots Debian 12 under systemd-nspawn
# (private network) on a throw-away overlay of the cached root, with the
# packages and the checks' clients copied in; commands run in it through
# nsenter. Sourced by inside.sh, whose results (ok, check_failed) it uses.

# Runs a command in the container, as root in all its namespaces, with a
# clean environment.
inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive "$@"
}

# The journal of the container's thermometry units, the simulator's and
# the broker's, after a check failed, without the lines about each client.
show_journal() {
  echo
  echo "-- the journal of the $container container's thermometry units, simulator and broker (last 60 lines, clients left out)"
  inside journalctl --no-pager -q -n 2000 -u 'thermometry*' -u mosquitto.service 2>&1 |
    grep -vE 'New client connected|Client FD=[0-9]+ disconnected|Removed broken client|Sent temperature to client' |
    tail -n 60 | indent || true
  echo
}

# The container stops in order (SIGTERM makes systemd-nspawn halt it);
# whatever is left dies with this shell, the PID namespace's first process.
teardown() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    local i
    for i in $(seq 1 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "the container did not halt within 15 s: killed"
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid="" leader=""
}

# The container's first process: the one whose PID namespace is nested
# once below this one and in which it is 1.
find_leader() {
  local status pid
  for status in /proc/[0-9]*/status; do
    if [ "$(awk '/^NSpid:/ { print NF - 1, $NF }' "$status" 2>/dev/null)" = "2 1" ]; then
      pid="${status#/proc/}"; echo "${pid%/status}"; return 0
    fi
  done
  return 1
}

# Boots a container on a fresh overlay of the cached root: NAME tells the
# boots of one run apart in the output.
boot() {  # NAME
  local name="$1" started i state dir="$run/$1"
  container="$name" failed_before_boot=$failed
  started="$(now)"
  mkdir -p "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=$root_lower,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
  install -d -m 0755 "$dir/root/var/tmp/thermometry-debs"
  install -m 0644 "$program_deb" "$standin_deb" ${old_program_deb:+"$old_program_deb" "$old_standin_deb"} \
    "$dir/root/var/tmp/thermometry-debs/"
  # The clients that run in the container.
  install -d -m 0755 "$dir/root$lib"
  install -m 0644 "$here/client.py" "$here/localhost.js" "$dir/root$lib/"
  systemd-nspawn -D "$dir/root" -b --register=no --keep-unit --private-network --console=read-only \
    --link-journal=no --machine="thermometry-ci-$run_id" </dev/null >"$dir/boot.log" 2>&1 &
  nspawn_pid=$!
  for i in $(seq 1 300); do
    leader="$(find_leader)" && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    leader=""; sleep 0.1
  done
  if [ -z "$leader" ]; then
    check_failed "$name-boot" "systemd-nspawn started no container:$(echo; tail -n 20 "$dir/boot.log" | indent)"
    return 1
  fi
  for i in $(seq 1 300); do
    inside test -S /run/systemd/private 2>/dev/null && break
    sleep 0.1
  done
  state="$(inside timeout 60 systemctl is-system-running --wait 2>&1)" || true
  case "$state" in
    running) ;;
    degraded) echo "note: the container's system is degraded; failed units:"
              inside systemctl --failed --no-pager --no-legend 2>&1 | indent ;;
    *) check_failed "$name-boot" "the container's systemd did not come up ($state):$(echo; tail -n 20 "$dir/boot.log" | indent)"
       return 1 ;;
  esac
  ok "$name-boot: Debian $(inside cat /etc/debian_version), $(inside systemctl --version | awk 'NR == 1 { print $1, $2 }'), $state after $(seconds_since "$started") s"
}

# Halts the container, with its journal first when one of its checks
# failed.
halt() {
  stop_loops
  if [ "$failed" -gt "$failed_before_boot" ] && [ -n "$leader" ]; then show_journal; fi
  teardown
  failed_before_boot=$failed
}

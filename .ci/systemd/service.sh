# shellcheck shell=bash
# The packages in a container: apt-get install of the copied packages, the
# service README's trial without a camera (the simulator, the URL and
# environment files), the service's start, and what listens on its port.
# Sourced by inside.sh.

# apt-get install of packages copied into the container; its output goes
# to LOG, or to the standard output with "-".
apt_install() {  # LOG [APT-OPTION...] DEB...
  local log="$1" args=() arg; shift
  for arg in "$@"; do
    case "$arg" in -*) args+=("$arg") ;; *) args+=("./$(basename "$arg")") ;; esac
  done
  [ "$log" = - ] && log=/dev/fd/1
  inside sh -c 'cd /var/tmp/thermometry-debs && exec timeout 300 apt-get install -y -q --no-install-recommends \
    -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=60 "$@"' sh "${args[@]}" >>"$log" 2>&1
}

version_of() { dpkg-deb --field "$1" Version; }

# The service README's trial without a camera: the simulator, then the URL
# and environment files of NAME (thermometry for thermometry.service).
write_trial_files() {  # NAME PORT
  inside sh -c "cd /etc/thermometry && umask 077 &&
    echo 'rtsp://admin:secret@127.0.0.2:554/' > '$1.url' && echo 'THERMOMETRY_PORT=$2' > '$1.env'"
}
start_simulator() {
  if ! inside timeout 60 systemctl start thermometry-camera-sim.service >"$run/sim.log" 2>&1; then
    check_failed "$container-install" "systemctl start thermometry-camera-sim.service:$(echo; indent <"$run/sim.log")"
    return 1
  fi
}

# Installs both packages, starts the simulator, writes the URL and
# environment files as the service README's trial without a camera does
# (no MQTT file yet), and starts the service (and so its socket unit).
set_up_service() {
  local log="$run/apt-install.log" started status=0
  apt_install "$log" "$program_deb" "$standin_deb" || status=$?
  if [ "$status" -ne 0 ]; then
    check_failed install "apt-get install of both packages: status $status:$(echo; tail -n 20 "$log" | indent)"
    return 1
  fi
  ok "install: $(basename "$program_deb") and $(basename "$standin_deb") with apt-get"
  start_simulator || return 1
  if ! write_trial_files thermometry "$port"; then
    check_failed start "writing /etc/thermometry/thermometry.url and thermometry.env failed"
    return 1
  fi
  # As the README says: the reload makes the socket unit from the port,
  # and starting the service starts its socket first.
  if ! inside systemctl daemon-reload >"$run/reload.log" 2>&1; then
    check_failed start "systemctl daemon-reload:$(echo; indent <"$run/reload.log")"
    return 1
  fi
  started="$(now)"
  if ! inside timeout 90 systemctl start thermometry.service >"$run/start.log" 2>&1; then
    check_failed start "systemctl start thermometry.service:$(echo; indent <"$run/start.log")"
    return 1
  fi
  if inside systemctl is-active --quiet thermometry.socket; then socket_unit=yes; else socket_unit=no; fi
  ok "start: thermometry.service ready $(seconds_since "$started") s after systemctl start; socket unit: $socket_unit; listening on port $port: $(listeners)"
}

# "ADDRESS:PORT (PROCESS+PROCESS)" of every listener on the port.
listeners() {  # [PORT]
  local out
  out="$(inside ss -Hltnp "sport = :${1:-$port}" 2>/dev/null |
    awk '{ users = $6; names = ""
           while (match(users, /\("[^"]*"/)) {
             names = names (names == "" ? "" : "+") substr(users, RSTART + 2, RLENGTH - 3)
             users = substr(users, RSTART + RLENGTH)
           }
           printf "%s%s (%s)", sep, $4, names; sep = ", " }')"
  echo "${out:-none}"
}

main_pid() { inside systemctl show -P MainPID "${1:-thermometry.service}"; }

# The inode numbers of the sockets that listen on the port: the same
# numbers before and after a restart mean the port never closed, however
# short a gap the reconnecting client could miss.
listener_inodes() {  # [PORT]
  { inside ss -Hltne "sport = :${1:-$port}" 2>/dev/null | grep -o 'ino:[0-9]*' || true; } | sort | tr '\n' ' ' | sed 's/ $//'
}

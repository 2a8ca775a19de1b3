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
# Debian's mirror: $THERMOMETRY_CI_MIRROR (default http://deb.debian.org/debian).
#
# Nothing is left behind: the container, its overlay and everything the run
# mounts live in a private mount and PID namespace that dies with the run,
# and the cgroups made for it are removed at the end.
set -euo pipefail

self="$(readlink -f "$0")"
cache="${THERMOMETRY_CI_CACHE:-/var/cache/thermometry-ci}"
mirror="${THERMOMETRY_CI_MIRROR:-http://deb.debian.org/debian}"
port=9000

# The container's root. A change here makes a new root (its hash names the
# directory); bump root_setup when root_setup_files changes what it writes.
suite=bookworm
include=systemd,systemd-sysv,dbus,nodejs,python3,iproute2,mosquitto,mosquitto-clients
root_setup=1
recipe="suite=$suite variant=minbase include=$include setup=$root_setup"

# The release that the upgrade check installs first: its commit and version.
old_commit=51641a4
old_version=1.1.0

# ---- the inside of the run: a private mount and PID namespace ----------------

if [ "${1:-}" = --inside ]; then
  shift
  root_lower="$1" program_deb="$2" standin_deb="$3" run_id="$4"
  old_program_deb="$5" old_standin_deb="$6" old_missing="$7"
  run=/run/thermometry-ci
  lib=/usr/local/lib/thermometry-ci
  passed=0 failed=0 skipped=0 failed_names=()
  nspawn_pid="" leader="" summarized="" container="" failed_before_boot=0
  loop_pids=()

  now() { date +%s.%N; }
  seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
  ok() { echo "ok: $*"; passed=$((passed + 1)); }
  check_failed() {  # NAME TEXT
    echo "FAIL: $1: $2"
    failed=$((failed + 1)); failed_names+=("$1")
  }
  skipped() {
    if [ -n "${THERMOMETRY_CI_REQUIRE_SYSTEMD:-}" ]; then check_failed "${1%%:*}" "cannot run: $*"; return; fi
    echo "SKIPPED: $*"; skipped=$((skipped + 1))
  }
  indent() { sed 's/^/  | /'; }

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

  summary() {
    summarized=yes
    if [ "$failed" -gt "$failed_before_boot" ] && [ -n "$leader" ]; then show_journal; fi
    echo
    echo "systemd checks: $passed ok, $failed failed, $skipped skipped"
    if [ "$failed" -gt 0 ]; then echo "failed: ${failed_names[*]}"; fi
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
  # Every way out halts the container; one that the checks did not reach
  # says so.
  finish() {
    local status=$?
    set +e
    if [ -z "$summarized" ]; then
      check_failed checks "stopped by an unexpected error (status $status)"
      summary
    fi
    [ -z "$leader" ] || stop_loops
    teardown
  }
  trap finish EXIT
  trap 'echo "interrupted: the container halts, the checks did not finish"; summarized=interrupted; exit 143' TERM INT HUP

  # Writes the clients that run in the container.
  write_clients() {  # DIR
    mkdir -p "$1"
    cat >"$1/client.py" <<'PY'
#!/usr/bin/env python3
"""Stream clients of the systemd checks.

  client.py once HOST PORT TIMEOUT_S
      one connect; prints "read PEER SECONDS LINE" (status 0) or
      "OUTCOME DETAIL" (status 1)
  client.py loop HOST PORT INTERVAL_S PROBE_INTERVAL_S STOP_FILE MAX_S
      a fresh connect INTERVAL_S after the last one ended, each reading one
      line (which may take up to a second), and beside them a connect alone
      every PROBE_INTERVAL_S, closed at once, until STOP_FILE exists or MAX_S
      have passed; one line per attempt: START CONNECTED END OUTCOME DETAIL
      (times in seconds since the epoch, CONNECTED "-" when the connect
      failed; OUTCOME read, accepted (a probe), refused, eof, reset,
      timeout, badline or error)
  client.py watch STOP_FILE MAX_S INTERVAL_S PORT...
      whether anything listens on each TCP port (any address, IPv4 or IPv6),
      read from /proc/net/tcp and tcp6 every INTERVAL_S: one line per port
      at the start and at each change: TIME PORT listening|closed
"""
import errno
import os
import socket
import sys
import threading
import time

READ_TIMEOUT_S = 20.0
print_lock = threading.Lock()


def emit(text):
    with print_lock:
        print(text, flush=True)


def attempt(host, port, timeout_s, read_line=True):
    start = time.time()
    connected = None
    try:
        with socket.create_connection((host, port), timeout=timeout_s) as s:
            connected = time.time()
            if not read_line:
                return start, connected, "accepted", "-"
            peer = s.getpeername()[0]
            data = b""
            while b"\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return start, connected, "eof", "closed after %d bytes" % len(data)
                data += chunk
            line = data.split(b"\n", 1)[0].decode("utf-8", "replace")
            if not line.startswith('{"tmp":'):
                return start, connected, "badline", line
            return start, connected, "read", "%s %s" % (peer, line)
    except ConnectionRefusedError:
        return start, connected, "refused", "ECONNREFUSED"
    except ConnectionResetError:
        return start, connected, "reset", "ECONNRESET"
    except socket.timeout:
        return start, connected, "timeout", "connect" if connected is None else "no line"
    except OSError as e:
        return start, connected, "error", errno.errorcode.get(e.errno, str(e))


def once(host, port, timeout_s):
    start, _, outcome, detail = attempt(host, port, timeout_s)
    if outcome != "read":
        print(outcome, detail)
        return 1
    peer, line = detail.split(" ", 1)
    print("read", peer, "%.2f" % (time.time() - start), line)
    return 0


def attempts(host, port, interval_s, read_line, running):
    while running():
        start, connected, outcome, detail = attempt(host, port, READ_TIMEOUT_S if read_line else 5.0, read_line)
        emit("%.3f\t%s\t%.3f\t%s\t%s" % (start, "-" if connected is None else "%.3f" % connected,
                                          time.time(), outcome, detail))
        time.sleep(interval_s)


def loop(host, port, interval_s, probe_interval_s, stop_file, max_s):
    deadline = time.monotonic() + max_s
    running = lambda: not os.path.exists(stop_file) and time.monotonic() < deadline
    prober = threading.Thread(target=attempts, args=(host, port, probe_interval_s, False, running))
    prober.start()
    attempts(host, port, interval_s, True, running)
    prober.join()
    return 0


def listening_ports():
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "0A":  # TCP_LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return ports


def watch(stop_file, max_s, interval_s, ports):
    deadline = time.monotonic() + max_s
    last = {}
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        now = time.time()
        open_ports = listening_ports()
        for port in ports:
            state = "listening" if port in open_ports else "closed"
            if last.get(port) != state:
                emit("%.3f\t%d\t%s" % (now, port, state))
                last[port] = state
        time.sleep(interval_s)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "once":
        sys.exit(once(sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
    if len(sys.argv) == 8 and sys.argv[1] == "loop":
        sys.exit(loop(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6],
                      float(sys.argv[7])))
    if len(sys.argv) >= 6 and sys.argv[1] == "watch":
        sys.exit(watch(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), [int(p) for p in sys.argv[5:]]))
    sys.exit(__doc__)
PY
    cat >"$1/localhost.js" <<'JS'
// node localhost.js PORT TIMEOUT_MS: what a Node.js client that names
// "localhost" gets. Prints how localhost resolves, then "read ADDRESS
// SECONDS LINE" (status 0) or "CODE ADDRESS: MESSAGE" (status 1).
"use strict";
const dns = require("dns");
const net = require("net");
const port = Number(process.argv[2]);
const timeoutMs = Number(process.argv[3]);

dns.lookup("localhost", { all: true }, (err, addresses) => {
  console.log("resolves " + (err ? err.code : addresses.map((a) => a.address).join(",")));
  const started = Date.now();
  const socket = net.connect(port, "localhost");
  const done = (status, text) => { console.log(text); socket.destroy(); process.exit(status); };
  setTimeout(() => done(1, `timeout ${socket.remoteAddress || "-"}: no line within ${timeoutMs} ms`), timeoutMs);
  let buffer = "";
  socket.setEncoding("utf8");
  socket.on("data", (chunk) => {
    buffer += chunk;
    const end = buffer.indexOf("\n");
    if (end < 0) return;
    const line = buffer.slice(0, end);
    const seconds = ((Date.now() - started) / 1000).toFixed(2);
    if (!line.startsWith('{"tmp":')) done(1, `badline ${socket.remoteAddress}: ${line}`);
    done(0, `read ${socket.remoteAddress} ${seconds} ${line}`);
  });
  socket.on("end", () => done(1, `eof ${socket.remoteAddress}: closed before a line`));
  socket.on("error", (e) => done(1, `${e.code} ${e.address || "-"}: ${e.message}`));
});
JS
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
    write_clients "$dir/root$lib"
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
  listener_inodes() {
    { inside ss -Hltne "sport = :$port" 2>/dev/null | grep -o 'ino:[0-9]*' || true; } | sort | tr '\n' ' ' | sed 's/ $//'
  }

  # 1. Node.js 18 names "localhost" and, without the address family
  # fallback of later versions, tries only its first address, ::1. Then one
  # client on each loopback address.
  check_clients() {
    local out status=0 version resolves
    version="$(inside node --version)"
    out="$(inside timeout 15 node "$lib/localhost.js" "$port" 5000 2>&1)" || status=$?
    resolves="$(sed -n 's/^resolves //p' <<<"$out")"
    out="$(grep -v '^resolves ' <<<"$out" || true)"
    if [ "$status" -eq 0 ]; then
      # shellcheck disable=SC2086 # read PEER SECONDS LINE
      set -- $out
      ok "node-localhost: Node.js $version, net.connect($port, \"localhost\") (localhost is $resolves): connected to $2, first line after $3 s: $4"
    else
      check_failed node-localhost "Node.js $version, net.connect($port, \"localhost\") (localhost is $resolves): $out"
    fi
    local name address
    for name in ipv4 ipv6; do
      if [ "$name" = ipv4 ]; then address=127.0.0.1; else address=::1; fi
      status=0
      out="$(inside timeout 15 python3 "$lib/client.py" once "$address" "$port" 5 2>&1)" || status=$?
      if [ "$status" -eq 0 ]; then
        # shellcheck disable=SC2086 # read PEER SECONDS LINE
        set -- $out
        ok "$name: a client on $address:$port: first line after $3 s: $4"
      else
        check_failed "$name" "a client on $address:$port: $out"
      fi
    done
  }

  # Reconnecting clients, each with connects alone every 50 ms beside it:
  # each writes $run/loop-NAME.tsv. And a watcher of the ports' listeners,
  # every 5 ms: $run/watch.tsv.
  probe_interval_s=0.05 watch_interval_s=0.005
  start_loop() {  # NAME PORT
    inside rm -f /run/thermometry-ci-stop
    inside python3 "$lib/client.py" loop 127.0.0.1 "$2" 0.05 "$probe_interval_s" /run/thermometry-ci-stop 600 \
      >"$run/loop-$1.tsv" 2>"$run/loop-$1.err" &
    loop_pids+=($!)
  }
  start_watch() {  # PORT...
    inside python3 "$lib/client.py" watch /run/thermometry-ci-stop 600 "$watch_interval_s" "$@" \
      >"$run/watch.tsv" 2>"$run/watch.err" &
    loop_pids+=($!)
  }
  loop_reads() { awk -F'\t' '$4 == "read"' "$run/loop-$1.tsv" | wc -l; }
  # Waits until the client NAME has read two lines.
  wait_for_loop() {  # NAME
    local i
    for i in $(seq 1 150); do [ "$(loop_reads "$1")" -ge 2 ] && return 0; sleep 0.1; done
    return 1
  }
  stop_loops() {
    local i pid
    [ "${#loop_pids[@]}" -gt 0 ] || return 0
    inside touch /run/thermometry-ci-stop || true
    for pid in "${loop_pids[@]}"; do
      for i in $(seq 1 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null || true
    done
    loop_pids=()
  }
  loop_tally() {
    awk -F'\t' '$4 == "read" { r++ } $4 == "refused" { x++ }
      END { printf "%d connects (%d with a reading), %d refused", NR, r, x }' "$run/loop-$1.tsv"
  }

  # When the client NAME's first reading after T ended: it waits up to 30 s
  # for one, and prints nothing without.
  loop_recovered() {  # NAME T
    local i recovered=""
    for i in $(seq 1 300); do
      recovered="$(awk -F'\t' -v t="$2" '$4 == "read" && $3 >= t { print $3; exit }' "$run/loop-$1.tsv")"
      [ -z "$recovered" ] || break
      sleep 0.1
    done
    echo "$recovered"
  }

  # What the client NAME saw in the connects that were under way or began
  # from T0 until UNTIL: CONNECTS REFUSED ENDED RESETS READS FIRST LAST
  # OTHERS (FIRST and LAST: the first and last refusal, seconds after T0;
  # ENDED: connections closed before a line, RESETS of them reset).
  loop_figures() {  # NAME T0 UNTIL
    awk -F'\t' -v t0="$2" -v until="$3" '
      $3 >= t0 && $1 <= until {
        n[$4]++; all++
        if ($4 == "refused") { if (!first) first = $1; last = $3 }
        if ($4 != "read" && $4 != "accepted" && $4 != "refused" && $4 != "eof" && $4 != "reset") other = other " " $4 "(" $5 ")"
      }
      END {
        printf "%d %d %d %d %d %.2f %.2f %s\n", all, n["refused"], n["eof"] + n["reset"], n["reset"], n["read"],
          first ? first - t0 : 0, first ? last - t0 : 0, other == "" ? "-" : other
      }' "$run/loop-$1.tsv"
  }

  # How long nothing listened on PORT from T0 until UNTIL, as the watcher
  # saw it: WINDOWS CLOSED LONGEST FIRST (seconds; FIRST: when the first
  # window began, after T0).
  watch_figures() {  # PORT T0 UNTIL
    awk -F'\t' -v port="$1" -v t0="$2" -v until="$3" '
      function closes(t) { d = t - since; total += d; if (d > longest) longest = d }
      $2 != port { next }
      $1 < t0 { state = $3; next }
      $1 <= until {
        if (!started) { started = 1; if (state == "closed") { since = t0; windows++; first = t0 } }
        if ($3 == "closed" && state != "closed") { since = $1; windows++; if (!first) first = $1 }
        if ($3 == "listening" && state == "closed") closes($1)
        state = $3
      }
      END {
        if (!started && state == "closed") { since = t0; windows++; first = t0 }
        if (state == "closed") closes(until)
        printf "%d %.3f %.3f %.3f\n", windows, total, longest, first ? first - t0 : 0
      }' "$run/watch.tsv"
  }
  plus_30() { awk -v t="$1" 'BEGIN { printf "%.3f", t + 30 }'; }
  elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

  # Runs a command while the reconnecting client "main" and the watcher run,
  # and reports what they saw from the moment the command began to the first
  # reading after it returned.
  across() {  # NAME DESCRIPTION COMMAND...
    local name="$1" what="$2"; shift 2
    local t0 t1 status=0 pid_before pid_after sockets_before sockets_after recovered until
    pid_before="$(main_pid)"
    sockets_before="$(listener_inodes)"
    t0="$(now)"
    "$@" >"$run/$name.log" 2>&1 || status=$?
    t1="$(now)"
    if [ "$status" -ne 0 ]; then
      check_failed "$name" "$what: status $status:$(echo; tail -n 20 "$run/$name.log" | indent)"
      return 0
    fi
    pid_after="$(main_pid)"
    sockets_after="$(listener_inodes)"
    recovered="$(loop_recovered main "$t1")"
    until="${recovered:-$(plus_30 "$t1")}"
    local connects refused ended resets reads first_at last_at others windows closed longest closed_at
    read -r connects refused ended resets reads first_at last_at others <<<"$(loop_figures main "$t0" "$until")"
    read -r windows closed longest closed_at <<<"$(watch_figures "$port" "$t0" "$until")"
    local took restarted
    took="$(elapsed "$t0" "$t1")"
    restarted="MainPID $pid_before -> $pid_after"
    if [ "$pid_before" = "$pid_after" ]; then
      check_failed "$name-restarted" "$what (${took} s) did not restart thermometry.service ($restarted): nothing was checked"
      return 0
    fi
    local seen="$ended ended without a line ($resets of them reset), $reads with a reading"
    [ "$others" = - ] || seen="$seen; other outcomes:$others"
    if [ "$refused" -eq 0 ]; then
      ok "$name-refusals: $what (${took} s, $restarted): 0 of $connects connects refused; $seen"
    else
      check_failed "$name-refusals" "$what (${took} s, $restarted): $refused of $connects connects refused (ECONNREFUSED), the first +$first_at s and the last +$last_at s after the command began; $seen"
    fi
    if [ -n "$sockets_before" ] && [ "$sockets_before" = "$sockets_after" ] && [ "$windows" -eq 0 ]; then
      ok "$name-listener: the same listening socket on port $port before and after ($sockets_after), never closed (watched every $watch_interval_s s)"
    else
      check_failed "$name-listener" "the listening socket on port $port: ${sockets_before:-none} -> ${sockets_after:-none}; nothing listened for $closed s in $windows stretch(es), the longest $longest s, the first +$closed_at s after the command began"
    fi
    if [ -n "$recovered" ]; then
      ok "$name-readings: a reading $(elapsed "$t1" "$recovered") s after $what returned"
    else
      check_failed "$name-readings" "no reading within 30 s after $what returned; listening: $(listeners)"
    fi
    if [ "$others" != - ]; then
      check_failed "$name-errors" "the client saw unexpected outcomes:$others"
    fi
  }

  # 2. A client that reconnects every 50 ms across a restart and a reinstall.
  check_reconnects() {
    start_loop main "$port"
    start_watch "$port"
    if ! wait_for_loop main; then
      check_failed reconnects "the reconnecting client got no readings before the restart:$(echo; tail -n 5 "$run/loop-main.tsv" "$run/loop-main.err" | indent)"
    else
      across restart "systemctl restart thermometry" inside timeout 120 systemctl restart thermometry.service
      across reinstall "apt-get install --reinstall ./$(basename "$program_deb")" \
        apt_install - --reinstall "$program_deb"
    fi
    stop_loops
    echo "(the reconnecting client made $(loop_tally main))"
  }

  # 3. MQTT. The broker's URL, with its password, is the service's
  # credential mqtt: from /etc/thermometry/thermometry.mqtt, or one line
  # feed (SetCredential) without that file.
  mqtt_user=thermometry-ci mqtt_password="" mqtt_base=site/hall mqtt_ready=""

  invocation_log() {  # UNIT: what the program logged in its current run
    inside journalctl -q --no-pager -o cat _SYSTEMD_INVOCATION_ID="$(inside systemctl show -P InvocationID "$1")"
  }
  # systemd's own lines about credentials of the unit, and exits 243.
  credential_failures() {  # UNIT
    inside journalctl -q --no-pager -o cat -u "$1" | grep -iE 'credential|status=243' || true
  }

  # 3a. Without the file the service starts, publishes nothing and says so.
  check_mqtt_off() {
    local i line="" failures restarts state
    for i in $(seq 1 50); do
      # The program's log lines begin with the time: [YYYY-MM-DD HH:MM:SS].
      line="$(invocation_log thermometry.service | grep -m 1 'MQTT output off' | sed 's/^\[[^]]*\] //' || true)"
      [ -n "$line" ] && break
      sleep 0.1
    done
    failures="$(credential_failures thermometry.service)"
    restarts="$(inside systemctl show -P NRestarts thermometry.service)"
    state="$(inside systemctl is-active thermometry.service || true)"
    if [ "$line" = "MQTT output off: -m gives an empty URL" ] && [ -z "$failures" ] && [ "$restarts" = 0 ] &&
      [ "$state" = active ]; then
      ok "mqtt-off: without /etc/thermometry/thermometry.mqtt the service is $state ($restarts restarts), no credential failure; it logs: $line"
    else
      check_failed mqtt-off "without /etc/thermometry/thermometry.mqtt: service $state, $restarts restarts; its log line: '${line:-none}'; systemd on credentials:$(echo; echo "${failures:-nothing}" | indent)"
    fi
  }

  # A broker for the service: Debian's mosquitto on 127.0.0.1:1883 with
  # one user, whose password is new every run. The checks' subscriber takes
  # it from mosquitto_sub's options file, not from its command line.
  set_up_broker() {
    local out status=0
    mqtt_password="$(head -c 18 /dev/urandom | base64 | tr -d '+/=')"
    if ! inside sh -c 'cat >/etc/mosquitto/conf.d/thermometry-ci.conf' <<'CONF'
# The systemd checks' broker: loopback only, one user.
listener 1883 127.0.0.1
allow_anonymous false
password_file /etc/mosquitto/thermometry-ci.passwd
CONF
    then
      check_failed mqtt-broker "writing the broker's configuration failed"
      return 1
    fi
    # A plain-text file that mosquitto_passwd -U then hashes.
    if ! inside sh -c 'f=/etc/mosquitto/thermometry-ci.passwd && umask 027 && cat >"$f" &&
      mosquitto_passwd -U "$f" && chgrp mosquitto "$f" && chmod 0640 "$f"' <<<"$mqtt_user:$mqtt_password" ||
      ! inside sh -c 'umask 077 && mkdir -p /root/.config && cat >/root/.config/mosquitto_sub' \
        <<<"$(printf -- '-h 127.0.0.1\n-p 1883\n-u %s\n-P %s' "$mqtt_user" "$mqtt_password")"; then
      check_failed mqtt-broker "writing the broker's password file or the subscriber's options failed"
      return 1
    fi
    if ! inside timeout 60 systemctl restart mosquitto.service >"$run/mosquitto.log" 2>&1; then
      check_failed mqtt-broker "systemctl restart mosquitto.service:$(echo; indent <"$run/mosquitto.log")"
      return 1
    fi
    out="$(inside timeout 10 mosquitto_pub -h 127.0.0.1 -p 1883 -t thermometry-ci/probe -m x 2>&1)" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'not authori[sz]ed' <<<"$out"; then
      check_failed mqtt-broker "the broker should refuse a client without a login: status $status: $out"
      return 1
    fi
    ok "mqtt-broker: mosquitto $(inside dpkg-query -W -f '${Version}' mosquitto) on 127.0.0.1:1883, user $mqtt_user with a random password; a client without a login: $(head -n 1 <<<"$out")"
    mqtt_ready=yes
  }

  # mosquitto_sub in the container, with the options file's login: prints
  # "RETAINED TOPIC PAYLOAD" lines.
  subscribe() {  # COUNT TIMEOUT_S TOPIC...
    local count="$1" timeout_s="$2" topics=() topic; shift 2
    for topic in "$@"; do topics+=(-t "$topic"); done
    inside timeout $((timeout_s + 5)) mosquitto_sub -F '%r %t %p' -C "$count" -W "$timeout_s" "${topics[@]}" 2>&1
  }

  # 3b. With the file, after a restart, a subscriber gets the retained
  # status and camera state and then readings; the password is in none of
  # the service's command lines, environments and log lines.
  check_mqtt_on() {
    local file="/etc/thermometry/thermometry.mqtt" mode started out first all
    inside sh -c "umask 077 && cat >'$file'" <<<"mqtt://$mqtt_user:$mqtt_password@127.0.0.1:1883/$mqtt_base"
    mode="$(inside stat -c '%a %U:%G' "$file")"
    started="$(now)"
    if ! inside timeout 90 systemctl restart thermometry.service >"$run/mqtt-restart.log" 2>&1; then
      check_failed mqtt-publish "systemctl restart thermometry.service with $file:$(echo; indent <"$run/mqtt-restart.log")"
      return 0
    fi
    # A reading first: the camera is online from then on. Then a new
    # subscriber gets the retained status and camera state, and a reading.
    first="$(subscribe 1 15 "$mqtt_base/temperature" || true)"
    all="$(subscribe 3 10 "$mqtt_base/#" || true)"
    if grep -qE "^0 $mqtt_base/temperature \\{\"tmp\":" <<<"$first" && [ "$(wc -l <<<"$all")" -eq 3 ] &&
      grep -qx "1 $mqtt_base/status online" <<<"$all" && grep -qx "1 $mqtt_base/camera online" <<<"$all" &&
      grep -qE "^0 $mqtt_base/temperature \\{\"tmp\":" <<<"$all"; then
      ok "mqtt-publish: $file ($mode), systemctl restart: the first reading on $mqtt_base/temperature $(seconds_since "$started") s after the restart began; a new subscriber to '$mqtt_base/#' gets (retained flag, topic, payload):$(echo; indent <<<"$all")"
    else
      check_failed mqtt-publish "$file ($mode), systemctl restart: the first message on $mqtt_base/temperature: '${first:-none}'; a new subscriber to '$mqtt_base/#' got (retained flag, topic, payload):$(echo; indent <<<"${all:-nothing}")$(echo; echo "the program's log:"; invocation_log thermometry.service | tail -n 10 | indent)"
    fi
    [ "$mode" = "600 root:root" ] || check_failed mqtt-file "$file is $mode, not 600 root:root"
    check_mqtt_password
  }

  check_mqtt_password() {
    local cgroup pids pid found="" cmdline="" connected args environment journal unread=""
    cgroup="$(inside systemctl show -P ControlGroup thermometry.service)"
    # The processes whose cgroup that is, in the unified hierarchy or in
    # systemd's own of a legacy one.
    pids="$(inside sh -c 'for f in /proc/[0-9]*/cgroup; do
        awk -F: -v cg="$1" '\''$NF == cg && ($2 == "" || $2 == "name=systemd") { found = 1 } END { exit !found }'\'' "$f" 2>/dev/null &&
          { p="${f#/proc/}"; echo "${p%/cgroup}"; }
      done' sh "$cgroup" | tr '\n' ' ' | sed 's/ $//' || true)"
    if [ -z "$pids" ]; then
      check_failed mqtt-password "no processes in thermometry.service's cgroup ($cgroup)"
      return 0
    fi
    # What cannot be read cannot be said to be clean.
    for pid in $pids; do
      if ! args="$(inside cat "/proc/$pid/cmdline" | tr '\0' ' ')" ||
        ! environment="$(inside cat "/proc/$pid/environ" | tr '\0' '\n')"; then
        unread="$unread process $pid"
        continue
      fi
      grep -qF "$mqtt_password" <<<"$args" && found="$found cmdline($pid)"
      grep -qF "$mqtt_password" <<<"$environment" && found="$found environ($pid)"
      [ -n "$cmdline" ] || cmdline="${args% }"
    done
    if journal="$(inside journalctl -q --no-pager -o cat -u thermometry.service)"; then
      grep -qF "$mqtt_password" <<<"$journal" && found="$found journal"
    else
      unread="$unread journal"
    fi
    if [ -n "$unread" ]; then
      check_failed mqtt-password "could not read:$unread"
      return 0
    fi
    connected="$(invocation_log thermometry.service | grep -m 1 'MQTT connected' | sed 's/^\[[^]]*\] //' || true)"
    if [ -z "$found" ]; then
      ok "mqtt-password: not in the command line or environment of the service's processes ($pids), nor in its journal; command line: $cmdline; it logs: ${connected:-no connect line}"
    else
      check_failed mqtt-password "the broker's password is in:$found"
    fi
  }

  # 3c. An orderly stop leaves the retained status offline.
  check_mqtt_stop() {
    local out state
    if ! inside timeout 60 systemctl stop thermometry.service >"$run/mqtt-stop.log" 2>&1; then
      check_failed mqtt-offline "systemctl stop thermometry.service:$(echo; indent <"$run/mqtt-stop.log")"
      return 0
    fi
    out="$(subscribe 1 5 "$mqtt_base/status" || true)"
    state="$(inside systemctl is-active thermometry.service || true)"
    if [ "$out" = "1 $mqtt_base/status offline" ] && [ "$state" = inactive ]; then
      ok "mqtt-offline: after systemctl stop thermometry (now $state) a new subscriber gets: $out"
    else
      check_failed mqtt-offline "after systemctl stop thermometry (now $state) a new subscriber to $mqtt_base/status gets: '${out:-nothing}'"
    fi
  }

  # 4. An upgrade from 1.1.0, whose services listened on their ports
  # themselves: thermometry.service started by hand as that version's README
  # says (not enabled), and an enabled instance, each with a reconnecting
  # client, then apt-get install of the new packages.
  old_port=$port instance=thermometry@cam2 instance_port=$((port + 1))
  # The longest the port may be closed for, from the old program's exit to
  # the start of its new socket.
  upgrade_max_closed_s=2

  binary_sha() { dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./opt/thermometry/thermometry | sha256sum | cut -c1-12; }
  running_sha() { inside sha256sum "/proc/$1/exe" 2>/dev/null | cut -c1-12 || true; }

  check_upgrade() {
    local old_version new_version log="$run/upgrade-old.log" status=0
    old_version="$(version_of "$old_program_deb")" new_version="$(version_of "$program_deb")"
    apt_install "$log" "$old_program_deb" "$old_standin_deb" || status=$?
    if [ "$status" -ne 0 ]; then
      check_failed upgrade-old "apt-get install of the $old_version packages: status $status:$(echo; tail -n 20 "$log" | indent)"
      return 0
    fi
    start_simulator || return 0
    write_trial_files thermometry "$old_port"
    write_trial_files cam2 "$instance_port"
    if ! inside timeout 90 systemctl start thermometry.service >"$run/upgrade-start.log" 2>&1 ||
      ! inside timeout 90 systemctl enable --now "$instance.service" >>"$run/upgrade-start.log" 2>&1; then
      check_failed upgrade-old "starting the $old_version services:$(echo; indent <"$run/upgrade-start.log")"
      return 0
    fi
    local old_sha new_sha pid_main pid_instance
    old_sha="$(binary_sha "$old_program_deb")" new_sha="$(binary_sha "$program_deb")"
    pid_main="$(main_pid)" pid_instance="$(main_pid "$instance.service")"
    ok "upgrade-old: $old_version installed; thermometry.service ($(inside systemctl is-enabled thermometry.service || true), MainPID $pid_main, program $(running_sha "$pid_main")) on $(listeners "$old_port"); $instance.service ($(inside systemctl is-enabled "$instance.service" || true), MainPID $pid_instance, program $(running_sha "$pid_instance")) on $(listeners "$instance_port")"

    start_loop main "$old_port"
    start_loop cam2 "$instance_port"
    start_watch "$old_port" "$instance_port"
    if ! wait_for_loop main || ! wait_for_loop cam2; then
      check_failed upgrade "the reconnecting clients got no readings before the upgrade:$(echo; tail -n 3 "$run"/loop-*.tsv "$run"/loop-*.err | indent)"
      stop_loops
      return 0
    fi
    local t0 t1
    log="$run/upgrade.log" status=0
    t0="$(now)"
    apt_install "$log" "$program_deb" "$standin_deb" || status=$?
    t1="$(now)"
    if [ "$status" -ne 0 ]; then
      check_failed upgrade-install "apt-get install of the $new_version packages over $old_version: status $status:$(echo; tail -n 20 "$log" | indent)"
      stop_loops
      return 0
    fi
    local said
    said="$(grep '^thermometry' "$log" || true)"
    ok "upgrade-install: apt-get install ./$(basename "$program_deb") ./$(basename "$standin_deb") over $old_version: $(elapsed "$t0" "$t1") s${said:+; the scripts said:$(echo; indent <<<"$said")}"

    upgraded thermometry.service main "$old_port" "$pid_main"
    upgraded "$instance.service" cam2 "$instance_port" "$pid_instance"

    # From now on the socket holds the port: a restart refuses no one.
    across upgrade-restart "systemctl restart thermometry (after the upgrade)" \
      inside timeout 120 systemctl restart thermometry.service
    stop_loops
    echo "(the reconnecting clients made $(loop_tally main) on port $old_port, $(loop_tally cam2) on port $instance_port)"
  }

  # What the upgrade did to one service: whether its port closed (one short
  # stretch is expected: from the old program's exit to the start of its
  # socket) and how its clients fared, its socket, and the program that runs
  # now. It reads t0, t1, old_sha and new_sha of check_upgrade.
  upgraded() {  # UNIT LOOP PORT OLD-PID
    local unit="$1" loop="$2" port_="$3" pid_before="$4" socket="${1%.service}.socket"
    local recovered until connects refused ended resets reads first_at last_at others windows closed longest closed_at
    recovered="$(loop_recovered "$loop" "$t1")"
    until="${recovered:-$(plus_30 "$t1")}"
    read -r connects refused ended resets reads first_at last_at others <<<"$(loop_figures "$loop" "$t0" "$until")"
    read -r windows closed longest closed_at <<<"$(watch_figures "$port_" "$t0" "$until")"
    local seen="nothing listened for $closed s in $windows stretch(es)"
    [ "$windows" -eq 0 ] || seen="$seen (the longest $longest s, the first from +$closed_at s after apt-get began)"
    seen="$seen; $refused of $connects connects refused"
    [ "$refused" -eq 0 ] || seen="$seen (+$first_at s to +$last_at s)"
    seen="$seen, $ended ended without a line ($resets reset), $reads with a reading"
    [ "$others" = - ] || seen="$seen; other outcomes:$others"
    if [ "$windows" -le 1 ] && awk -v c="$longest" -v m="$upgrade_max_closed_s" 'BEGIN { exit !(c <= m) }'; then
      ok "upgrade-port-$loop: port $port_ over the upgrade: $seen"
    else
      check_failed "upgrade-port-$loop" "port $port_ over the upgrade, at most one stretch of at most $upgrade_max_closed_s s expected: $seen"
    fi
    [ "$others" = - ] || check_failed "upgrade-errors-$loop" "the client on port $port_ saw unexpected outcomes:$others"
    if [ -n "$recovered" ]; then
      ok "upgrade-readings-$loop: a reading on port $port_ $(elapsed "$t1" "$recovered") s after apt-get returned"
    else
      check_failed "upgrade-readings-$loop" "no reading on port $port_ within 30 s after apt-get returned; listening: $(listeners "$port_")"
    fi
    local socket_state held
    socket_state="$(inside systemctl is-active "$socket" || true)"
    held="$(listeners "$port_")"
    if [ "$socket_state" = active ] && grep -qE '[(+]systemd[+)]' <<<"$held"; then
      ok "upgrade-socket-$loop: $socket $socket_state, holding port $port_: $held"
    else
      check_failed "upgrade-socket-$loop" "$socket is $socket_state; listening on port $port_: $held"
    fi
    local pid_after state exe sha
    pid_after="$(main_pid "$unit")"
    state="$(inside systemctl is-active "$unit" || true)"
    exe="$(inside readlink "/proc/$pid_after/exe" 2>/dev/null || true)"
    sha="$(running_sha "$pid_after")"
    if [ "$state" = active ] && [ "$pid_after" != "$pid_before" ] && [ "$pid_after" != 0 ] &&
      [ "$sha" = "$new_sha" ] && [ "$exe" = /opt/thermometry/thermometry ]; then
      ok "upgrade-program-$loop: $unit $state, MainPID $pid_before -> $pid_after, running $exe $sha (the new package's; the old one's was $old_sha)"
    else
      check_failed "upgrade-program-$loop" "$unit $state, MainPID $pid_before -> $pid_after, running '${exe:-nothing}' ${sha:-?} (the new package's program is $new_sha, the old one's $old_sha)"
    fi
  }

  mount -t tmpfs -o mode=0755,size=2g tmpfs /run
  mkdir -p "$run"

  # The MQTT checks run with the broker's URL in place before the restart and
  # the reinstall, so those also stop and start the MQTT connection.
  if boot fresh && set_up_service; then
    check_mqtt_off
    check_clients
    set_up_broker && check_mqtt_on
    check_reconnects
    [ -z "$mqtt_ready" ] || check_mqtt_stop
  fi
  halt

  if [ -n "$old_missing" ]; then
    skipped "upgrade: $old_missing"
  elif ! dpkg --compare-versions "$(version_of "$program_deb")" gt "$(version_of "$old_program_deb")"; then
    skipped "upgrade: the packages under test ($(version_of "$program_deb")) are not newer than $(version_of "$old_program_deb")"
  elif boot upgrade; then
    check_upgrade
  fi
  halt
  summary
  [ "$failed" -eq 0 ] && exit 0
  exit 1
fi

# ---- the outside: arguments, what the machine has, the cached root ---------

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
    dir="${1:-$(dirname "$self")/../build/ci}"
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

root_is_valid() {
  [ -f "$root.ok" ] && [ -x "$root/lib/systemd/systemd" ] && [ -x "$root/usr/bin/python3" ] &&
    [ -x "$root/usr/bin/ss" ] && [ -x "$root/usr/sbin/mosquitto" ] && [ -x "$root/usr/bin/mosquitto_sub" ] && [[ "$(chroot "$root" node --version 2>/dev/null)" == v18.* ]]
}

# What the root gets beyond debootstrap's: Debian's usual /etc/hosts (whose
# ::1 line makes localhost resolve to ::1 first), a name, an empty
# machine-id (each boot makes a new one), and no timers that could run apt
# or dpkg in the middle of a check.
root_setup_files() {  # ROOT
  cat >"$1/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.1.1	thermometry-ci

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
HOSTS
  echo thermometry-ci >"$1/etc/hostname"
  : >"$1/etc/machine-id"
  ln -sfn /etc/machine-id "$1/var/lib/dbus/machine-id"
  local timer
  for timer in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer; do
    ln -sfn /dev/null "$1/etc/systemd/system/$timer"
  done
}

make_root() {
  local build log status attempt
  command -v debootstrap >/dev/null 2>&1 || skip "no cached root in $cache and debootstrap is not installed"
  wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$suite/InRelease" 2>/dev/null ||
    skip "no cached root in $cache and $mirror cannot be reached (no network for debootstrap)"
  build="$(mktemp -d "$cache/build.XXXXXX")"
  log="$build/debootstrap.log"
  # A second try for a mirror that failed once on the way.
  for attempt in 1 2; do
    echo "making the root: debootstrap --variant=minbase --include=$include $suite (try $attempt)"
    rm -rf "$build/root"
    status=0
    # Its own mount namespace: the mounts that debootstrap makes in the new
    # root go with it, however it ends.
    unshare --mount --propagation private \
      debootstrap --variant=minbase --include="$include" "$suite" "$build/root" "$mirror" >"$log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || break
    tail -n 20 "$log"
  done
  if [ "$status" -ne 0 ]; then
    rm -rf "$build"
    fail "debootstrap failed twice (status $status)"
  fi
  root_setup_files "$build/root"
  rm -rf "$root" "$root.ok"
  mv "$build/root" "$root"
  rm -rf "$build"
  printf '%s\nmade %s\n' "$recipe" "$(date -u +%FT%TZ)" >"$root.ok"
  root_is_valid || fail "the root made in $root lacks systemd, python3, ss, mosquitto, its clients or Node.js 18"
  echo "made the root in $root in $((SECONDS - started)) s"
}

root_made=cached
if ! root_is_valid; then
  root_made_at=$SECONDS
  make_root
  root_made="made in $((SECONDS - root_made_at)) s"
fi

# The packages of the release that the upgrade check starts from, built from
# its commit in this repository (tests off) and kept beside the root, one
# directory per commit and architecture. Without them the upgrade check is
# skipped, with the reason.
old_dir="$cache/release-$old_commit-$arch"
old_program="$old_dir/thermometry_${old_version}_$arch.deb"
old_standin="$old_dir/thermometry-camera-sim_${old_version}_$arch.deb"
old_missing=""
old_made=cached
old_packages_are_valid() {
  [ -f "$old_dir.ok" ] && [ "$(dpkg-deb --field "$old_program" Version 2>/dev/null)" = "$old_version" ] &&
    [ "$(dpkg-deb --field "$old_standin" Version 2>/dev/null)" = "$old_version" ]
}
make_old_packages() {
  local repo build status=0 tool
  repo="$(dirname "$self")/.."
  command -v git >/dev/null 2>&1 || { old_missing="git is not installed"; return; }
  for tool in cmake cpack; do
    command -v "$tool" >/dev/null 2>&1 || { old_missing="$tool is not installed"; return; }
  done
  git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || { old_missing="$(readlink -f "$repo") is not a git checkout"; return; }
  git -C "$repo" cat-file -e "$old_commit^{commit}" 2>/dev/null ||
    { old_missing="commit $old_commit ($old_version) is not in this clone (a shallow clone?)"; return; }
  echo "building the $old_version packages from commit $old_commit (tests off)"
  build="$(mktemp -d "$cache/build.XXXXXX")"
  mkdir "$build/src"
  git -C "$repo" archive "$old_commit" | tar -x -C "$build/src" || status=$?
  [ "$status" -ne 0 ] || cmake -S "$build/src" -B "$build/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTHERMOMETRY_BUILD_TESTS=OFF >"$build/log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || cmake --build "$build/build" -j2 >>"$build/log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || (cd "$build/build" && cpack -G DEB) >>"$build/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    old_missing="building the $old_version packages from commit $old_commit failed (status $status):$(echo; tail -n 15 "$build/log" | sed 's/^/  | /')"
    rm -rf "$build"
    return
  fi
  rm -rf "$old_dir" "$old_dir.ok"
  mkdir "$old_dir"
  mv "$build/build/packages/"*.deb "$old_dir/"
  rm -rf "$build"
  printf 'commit %s\nmade %s\n' "$old_commit" "$(date -u +%FT%TZ)" >"$old_dir.ok"
  old_packages_are_valid ||
    old_missing="the packages built from commit $old_commit are not thermometry and thermometry-camera-sim $old_version for $arch"
}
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
    bash "$self" --inside "$root" "$program_deb" "$standin_deb" "$$" "$old_program" "$old_standin" "$old_missing"
) &
inner=$!
wait "$inner" || status=$?
inner=""
echo "systemd checks took $((SECONDS - started)) s (root: $root_made; $old_version packages: $old_made)"
exit "$status"

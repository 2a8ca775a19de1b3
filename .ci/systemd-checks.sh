#!/usr/bin/env bash
# The packages under a real systemd: boots Debian 12 in a container
# (systemd-nspawn, private network) from a cached debootstrap root, installs
# the packages, starts the camera simulator and thermometry.service as the
# service README's trial without a camera does, and checks what clients see:
#
#   1. Node.js 18 (Debian's) reaches net.connect(9000, "localhost"), which it
#      tries on ::1 alone; clients on 127.0.0.1 and on ::1 get readings.
#   2. A client that connects afresh every 50 ms is never refused across
#      systemctl restart thermometry and across a reinstall of the package,
#      and gets readings again once the service is ready.
#   3. Hooks for later checks (the MQTT URL as a credential).
#
#   .ci/systemd-checks.sh [BUILD-DIR | PROGRAM-DEB STANDIN-DEB]
#
# BUILD-DIR (default: build/ci of this tree) holds packages/thermometry_*.deb and
# packages/thermometry-camera-sim_*.deb, for this machine's architecture.
# Prints one ok:, FAIL: or SKIPPED: line per check. Exit status 0 when every
# check passed or the checks cannot run here (not root, no systemd-nspawn, no
# network to make the root), 1 when a check failed, 2 on a usage error.
#
# The root is made once with debootstrap (some 3 to 5 minutes) and kept in
# $THERMOMETRY_CI_CACHE (default /var/cache/thermometry-ci), one directory
# per recipe; each run boots a throw-away overlay of it, so the cached root
# stays clean. Debian's mirror: $THERMOMETRY_CI_MIRROR (default
# http://deb.debian.org/debian).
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

# ---- the inside of the run: a private mount and PID namespace ----------------

if [ "${1:-}" = --inside ]; then
  shift
  root_lower="$1" program_deb="$2" standin_deb="$3" run_id="$4"
  run=/run/thermometry-ci
  lib=/usr/local/lib/thermometry-ci
  passed=0 failed=0 skipped=0 failed_names=()
  nspawn_pid="" leader="" loop_pid="" summarized=""

  now() { date +%s.%N; }
  seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
  ok() { echo "ok: $*"; passed=$((passed + 1)); }
  # FAIL: NAME [what it waits for]: text. NEEDS is empty for a check that
  # today's product must pass.
  check_failed() {  # NAME NEEDS TEXT
    echo "FAIL: $1${2:+ [$2]}: $3"
    failed=$((failed + 1)); failed_names+=("$1${2:+ [$2]}")
  }
  skipped() { echo "SKIPPED: $*"; skipped=$((skipped + 1)); }
  indent() { sed 's/^/  | /'; }

  # Runs a command in the container, as root in all its namespaces, with a
  # clean environment.
  inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive "$@"
  }

  summary() {
    summarized=yes
    if [ "$failed" -gt 0 ] && [ -n "$leader" ]; then
      echo
      echo "-- the journal of the thermometry units (last 40 lines)"
      inside journalctl --no-pager -q -n 40 -u thermometry.service -u thermometry.socket \
        -u thermometry-camera-sim.service 2>&1 | indent || true
    fi
    echo
    echo "systemd checks: $passed ok, $failed failed, $skipped skipped"
    if [ "$failed" -gt 0 ]; then
      echo "failed: ${failed_names[*]}"
      echo "([dual-stack]: waits for the listener on [::]; [socket unit]: waits for thermometry.socket)"
    fi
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
    nspawn_pid=""
  }
  # Every way out halts the container; one that the checks did not reach
  # says so.
  finish() {
    local status=$?
    set +e
    if [ -z "$summarized" ]; then
      check_failed checks "" "stopped by an unexpected error (status $status)"
      summary
    fi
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
  client.py loop HOST PORT INTERVAL_S STOP_FILE MAX_S
      a fresh connect every INTERVAL_S, each reading one line, until
      STOP_FILE exists or MAX_S have passed; one line per attempt:
      START CONNECTED END OUTCOME DETAIL (times in seconds since the epoch,
      CONNECTED "-" when the connect failed; OUTCOME read, refused, eof,
      reset, timeout, badline or error)
"""
import errno
import os
import socket
import sys
import time

READ_TIMEOUT_S = 20.0


def attempt(host, port, timeout_s):
    start = time.time()
    connected = None
    try:
        with socket.create_connection((host, port), timeout=timeout_s) as s:
            connected = time.time()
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


def loop(host, port, interval_s, stop_file, max_s):
    deadline = time.monotonic() + max_s
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        start, connected, outcome, detail = attempt(host, port, READ_TIMEOUT_S)
        print("%.3f\t%s\t%.3f\t%s\t%s" % (start, "-" if connected is None else "%.3f" % connected,
                                          time.time(), outcome, detail), flush=True)
        time.sleep(interval_s)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "once":
        sys.exit(once(sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
    if len(sys.argv) == 7 and sys.argv[1] == "loop":
        sys.exit(loop(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], float(sys.argv[6])))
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

  boot() {
    local started i state
    started="$(now)"
    systemd-nspawn -D "$run/root" -b --register=no --keep-unit --private-network --console=read-only \
      --link-journal=no --machine="thermometry-ci-$run_id" </dev/null >"$run/boot.log" 2>&1 &
    nspawn_pid=$!
    for i in $(seq 1 300); do
      leader="$(find_leader)" && break
      kill -0 "$nspawn_pid" 2>/dev/null || break
      leader=""; sleep 0.1
    done
    if [ -z "$leader" ]; then
      check_failed boot "" "systemd-nspawn started no container:$(echo; tail -n 20 "$run/boot.log" | indent)"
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
      *) check_failed boot "" "the container's systemd did not come up ($state):$(echo; tail -n 20 "$run/boot.log" | indent)"
         return 1 ;;
    esac
    ok "boot: Debian $(inside cat /etc/debian_version), $(inside systemctl --version | awk 'NR == 1 { print $1, $2 }'), $state after $(seconds_since "$started") s"
  }

  # Installs both packages, starts the simulator, writes the URL and
  # environment files as the service README's trial without a camera does,
  # and starts the service (and its socket unit, where there is one).
  set_up_service() {
    local log="$run/apt-install.log" started status=0
    inside sh -c "cd /var/tmp/thermometry-debs && timeout 300 apt-get install -y -q --no-install-recommends \
        -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=60 ./$(basename "$program_deb") ./$(basename "$standin_deb")" \
        >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      check_failed install "" "apt-get install of both packages: status $status:$(echo; tail -n 20 "$log" | indent)"
      return 1
    fi
    ok "install: $(basename "$program_deb") and $(basename "$standin_deb") with apt-get"
    if ! inside timeout 60 systemctl start thermometry-camera-sim.service >"$run/sim.log" 2>&1; then
      check_failed install "" "systemctl start thermometry-camera-sim.service:$(echo; indent <"$run/sim.log")"
      return 1
    fi
    inside sh -c "cd /etc/thermometry && umask 077 &&
      echo 'rtsp://admin:secret@127.0.0.2:554/' > thermometry.url && echo 'THERMOMETRY_PORT=$port' > thermometry.env"
    # As the README says: the reload makes the socket unit from the port,
    # and starting the service starts its socket first.
    inside systemctl daemon-reload
    started="$(now)"
    if ! inside timeout 90 systemctl start thermometry.service >"$run/start.log" 2>&1; then
      check_failed start "" "systemctl start thermometry.service:$(echo; indent <"$run/start.log")"
      return 1
    fi
    if inside systemctl is-active --quiet thermometry.socket; then socket_unit=yes; else socket_unit=no; fi
    ok "start: thermometry.service ready $(seconds_since "$started") s after systemctl start; socket unit: $socket_unit; listening on port $port: $(listeners)"
  }

  # "ADDRESS:PORT (PROCESS+PROCESS)" of every listener on the port.
  listeners() {
    local out
    out="$(inside ss -Hltnp "sport = :$port" 2>/dev/null |
      awk '{ users = $6; names = ""
             while (match(users, /\("[^"]*"/)) {
               names = names (names == "" ? "" : "+") substr(users, RSTART + 2, RLENGTH - 3)
               users = substr(users, RSTART + RLENGTH)
             }
             printf "%s%s (%s)", sep, $4, names; sep = ", " }')"
    echo "${out:-none}"
  }

  main_pid() { inside systemctl show -P MainPID thermometry.service; }

  # The inode numbers of the sockets that listen on the port: the same
  # numbers before and after a restart mean the port never closed, however
  # short a gap the reconnecting client could miss.
  listener_inodes() {
    inside ss -Hltne "sport = :$port" 2>/dev/null | grep -o 'ino:[0-9]*' | sort | tr '\n' ' ' | sed 's/ $//'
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
      check_failed node-localhost dual-stack "Node.js $version, net.connect($port, \"localhost\") (localhost is $resolves): $out"
    fi
    local name address needs
    for name in ipv4 ipv6; do
      if [ "$name" = ipv4 ]; then address=127.0.0.1 needs=""; else address=::1 needs=dual-stack; fi
      status=0
      out="$(inside timeout 15 python3 "$lib/client.py" once "$address" "$port" 5 2>&1)" || status=$?
      if [ "$status" -eq 0 ]; then
        # shellcheck disable=SC2086 # read PEER SECONDS LINE
        set -- $out
        ok "$name: a client on $address:$port: first line after $3 s: $4"
      else
        check_failed "$name" "$needs" "a client on $address:$port: $out"
      fi
    done
  }

  loop_reads() { awk -F'\t' '$4 == "read"' "$run/loop.tsv" | wc -l; }

  # Runs a command while the reconnecting client runs and reports what the
  # client saw from the moment the command began to the first reading after
  # it returned.
  across() {  # NAME DESCRIPTION COMMAND...
    local name="$1" what="$2"; shift 2
    local t0 t1 status=0 pid_before pid_after sockets_before sockets_after recovered="" i
    pid_before="$(main_pid)"
    sockets_before="$(listener_inodes)"
    t0="$(now)"
    "$@" >"$run/$name.log" 2>&1 || status=$?
    t1="$(now)"
    if [ "$status" -ne 0 ]; then
      check_failed "$name" "" "$what: status $status:$(echo; tail -n 20 "$run/$name.log" | indent)"
      return 0
    fi
    pid_after="$(main_pid)"
    sockets_after="$(listener_inodes)"
    for i in $(seq 1 300); do
      recovered="$(awk -F'\t' -v t1="$t1" '$4 == "read" && $3 >= t1 { print $3; exit }' "$run/loop.tsv")"
      [ -z "$recovered" ] || break
      sleep 0.1
    done
    # Attempts that were under way or began from t0 until the first reading
    # after the command returned (or 30 s after it returned, without one).
    local figures
    figures="$(awk -F'\t' -v t0="$t0" -v until="${recovered:-$(awk -v t="$t1" 'BEGIN { printf "%.3f", t + 30 }')}" '
      # The port counts as closed from a refused connect to the next
      # connect that gets through.
      $3 >= t0 && $1 <= until {
        n[$4]++
        if ($4 == "refused") {
          if (!first) first = $1
          last = $3
          if (!closed_since) { closed_since = $1; windows++ }
        } else if ($2 != "-" && closed_since) {
          closed += $2 - closed_since; closed_since = 0
        }
        if ($4 != "read" && $4 != "refused" && $4 != "eof" && $4 != "reset") other = other " " $4 "(" $5 ")"
      }
      END {
        if (closed_since) closed += last - closed_since
        printf "%d %d %d %d %.2f %.2f %.2f %d %s\n", n["refused"], n["eof"] + n["reset"], n["reset"], n["read"],
          first ? first - t0 : 0, first ? last - t0 : 0, closed, windows, other == "" ? "-" : other
      }' "$run/loop.tsv")"
    local refused ended resets reads first_at last_at closed windows others
    read -r refused ended resets reads first_at last_at closed windows others <<<"$figures"
    local took restarted
    took="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    restarted="MainPID $pid_before -> $pid_after"
    if [ "$pid_before" = "$pid_after" ]; then
      check_failed "$name-restarted" "" "$what (${took} s) did not restart thermometry.service ($restarted): nothing was checked"
      return 0
    fi
    local seen="$ended ended without a line ($resets of them reset), $reads with a reading"
    [ "$others" = - ] || seen="$seen; other outcomes:$others"
    if [ "$refused" -eq 0 ]; then
      ok "$name-refusals: $what (${took} s, $restarted): 0 connects refused; $seen"
    else
      check_failed "$name-refusals" "socket unit" "$what (${took} s, $restarted): $refused connects refused (ECONNREFUSED), the first +$first_at s and the last +$last_at s after the command began; the port was closed for ${closed} s (in $windows stretch(es)); $seen"
    fi
    if [ -n "$sockets_before" ] && [ "$sockets_before" = "$sockets_after" ]; then
      ok "$name-listener: the same listening socket on port $port before and after ($sockets_after)"
    else
      check_failed "$name-listener" "socket unit" "the listening socket on port $port was replaced (${sockets_before:-none} -> ${sockets_after:-none}): the port closed in between"
    fi
    if [ -n "$recovered" ]; then
      ok "$name-readings: a reading $(awk -v a="$t1" -v b="$recovered" 'BEGIN { printf "%.2f", b - a }') s after $what returned"
    else
      check_failed "$name-readings" "" "no reading within 30 s after $what returned; listening: $(listeners)"
    fi
    if [ "$others" != - ]; then
      check_failed "$name-errors" "" "the client saw unexpected outcomes:$others"
    fi
  }

  # 2. A client that reconnects every 50 ms across a restart and a reinstall.
  check_reconnects() {
    inside python3 "$lib/client.py" loop 127.0.0.1 "$port" 0.05 /run/thermometry-ci-stop 300 \
      >"$run/loop.tsv" 2>"$run/loop.err" &
    loop_pid=$!
    local i
    for i in $(seq 1 150); do [ "$(loop_reads)" -ge 2 ] && break; sleep 0.1; done
    if [ "$(loop_reads)" -lt 2 ]; then
      check_failed reconnects "" "the reconnecting client got no readings before the restart:$(echo; tail -n 5 "$run/loop.tsv" "$run/loop.err" | indent)"
    else
      across restart "systemctl restart thermometry" inside timeout 120 systemctl restart thermometry.service
      across reinstall "apt-get install --reinstall ./$(basename "$program_deb")" \
        inside sh -c "cd /var/tmp/thermometry-debs && timeout 300 apt-get install -y -q --reinstall \
          -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=60 ./$(basename "$program_deb")"
    fi
    inside touch /run/thermometry-ci-stop || true
    for i in $(seq 1 250); do kill -0 "$loop_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$loop_pid" 2>/dev/null && kill -KILL "$loop_pid" 2>/dev/null
    wait "$loop_pid" 2>/dev/null || true
    echo "(the reconnecting client made $(wc -l <"$run/loop.tsv") connects, $(loop_reads) with a reading)"
  }

  # 3. Hooks for later checks. Each runs against the booted container with
  # the services up; inside, ok, check_failed and skipped are at hand.
  #
  # The MQTT output's URL (/etc/thermometry/NAME.mqtt) is to be handed over
  # as a credential, like the camera URL. Until the units load it there is
  # nothing to check; once they do, this must become the check (a broker in
  # the root's recipe, the URL file, a message received).
  check_mqtt_credential() {
    if ! inside grep -qs '\.mqtt' /lib/systemd/system/thermometry.service /lib/systemd/system/thermometry@.service; then
      skipped "mqtt-credential: the units load no /etc/thermometry/NAME.mqtt yet"
      return 0
    fi
    check_failed mqtt-credential "" "the units load an MQTT credential, but check_mqtt_credential in $(basename "$0") does not check it yet"
  }

  mount -t tmpfs -o mode=0755,size=2g tmpfs /run
  mkdir -p "$run/upper" "$run/work" "$run/root"
  mount -t overlay overlay -o "lowerdir=$root_lower,upperdir=$run/upper,workdir=$run/work" "$run/root"
  install -d -m 0755 "$run/root/var/tmp/thermometry-debs"
  install -m 0644 "$program_deb" "$standin_deb" "$run/root/var/tmp/thermometry-debs/"
  write_clients "$run/root$lib"

  if boot && set_up_service; then
    check_clients
    check_reconnects
    check_mqtt_credential
  fi
  summary
  [ "$failed" -eq 0 ] && exit 0
  exit 1
fi

# ---- the outside: arguments, what the machine has, the cached root ---------

started=$SECONDS
me="$(basename "$0")"
usage() { echo "usage: $me [BUILD-DIR | PROGRAM-DEB STANDIN-DEB]" >&2; exit 2; }
skip() { echo "SKIPPED: systemd checks: $*"; exit 0; }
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
# Roots of other recipes and builds that were cut short.
for old in "$cache"/"$suite"-* "$cache"/build.*; do
  [ -e "$old" ] || continue
  case "$old" in "$root" | "$root.ok") continue ;; esac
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
    bash "$self" --inside "$root" "$program_deb" "$standin_deb" "$$"
) &
inner=$!
wait "$inner" || status=$?
inner=""
echo "systemd checks took $((SECONDS - started)) s (root: $root_made)"
exit "$status"

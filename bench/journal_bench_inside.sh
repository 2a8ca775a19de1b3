#!/usr/bin/env bash
# The inside of bench/journal_bench.sh, the first process of a private mount
# and PID namespace: for each LABEL, boots a container with those packages
# and measures the journal over WINDOW-S with 1, 100 and 400 clients.
#
#   journal_bench_inside.sh ROOT WINDOW-S RUN-ID LABEL PROGRAM-DEB STANDIN-DEB [LABEL PROGRAM-DEB STANDIN-DEB]...
set -euo pipefail
here="$(readlink -f "$(dirname "$0")/../.ci/systemd")"

root_lower="$1" window="$2" run_id="$3"; shift 3
port=9000
run=/run/thermometry-bench
lib=/usr/local/lib/thermometry-ci
failed=0 failed_before_boot=0 nspawn_pid="" leader="" container=""
program_deb="" standin_deb="" old_program_deb="" old_standin_deb=""

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
ok() { echo "  $*"; }
check_failed() { echo "FAIL: $1: $2"; failed=$((failed + 1)); }
indent() { sed 's/^/  | /'; }
stop_loops() { :; }

# shellcheck source=../.ci/systemd/container.sh
. "$here/container.sh"
# shellcheck source=../.ci/systemd/service.sh
. "$here/service.sh"
trap teardown EXIT
trap 'exit 143' TERM INT HUP
mount -t tmpfs -o mode=0755,size=2g tmpfs /run
mkdir -p "$run"

# The journal's files, each up to the end of its last object: used bytes,
# then entries.
journal_size() {
  inside python3 - <<'PY'
import glob, struct
used = entries = 0
for name in glob.glob("/var/log/journal/*/*.journal") + glob.glob("/run/log/journal/*/*.journal"):
    with open(name, "rb") as f:
        header = f.read(160)
        tail, _, n_entries = struct.unpack_from("<QQQ", header, 136)
        f.seek(tail + 8)
        used += tail + struct.unpack("<Q", f.read(8))[0]
        entries += n_entries
print(used, entries)
PY
}
# The CPU time of PID's threads in the container, in ns (the scheduler's
# count: clock ticks are too coarse for a journald that works a few ms a
# second).
cpu_ns() { inside sh -c 'cat /proc/$1/task/*/schedstat' sh "$1" | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
unit_entries() { inside journalctl -q --no-pager -o cat -u thermometry.service | wc -l; }
day_file() { echo "/var/lib/thermometry/.log/temp/temp_$(inside date +%Y%m%d).log"; }
arrivals() { inside grep -c ' New client connected: ' "$(day_file)" || true; }

rows=()
# One window with N clients connected throughout.
measure() {  # LABEL N
  local label="$1" clients="$2" before hold_pid i journald service t0 t1 size0 size1 cpu0 cpu1 svc0 svc1 n0 n1
  before="$(arrivals)"
  inside timeout $((window + 60)) python3 "$lib/client.py" hold 127.0.0.1 "$port" "$clients" $((window + 5)) \
    >"$run/hold.out" 2>&1 &
  hold_pid=$!
  for i in $(seq 1 300); do [ "$(arrivals)" -ge $((before + clients)) ] && break; sleep 0.1; done
  sleep 1  # the arrivals' own lines are not the steady state
  journald="$(inside systemctl show -P MainPID systemd-journald.service)"
  service="$(main_pid)"
  t0="$(now)"; read -r size0 n0 < <(journal_size); cpu0="$(cpu_ns "$journald")"; svc0="$(cpu_ns "$service")"
  local unit0; unit0="$(unit_entries)"
  sleep "$window"
  t1="$(now)"; read -r size1 n1 < <(journal_size); cpu1="$(cpu_ns "$journald")"; svc1="$(cpu_ns "$service")"
  local unit1; unit1="$(unit_entries)"
  wait "$hold_pid" || true
  local suppressed
  suppressed="$(inside journalctl -q --no-pager -o cat | { grep -E 'Suppressed [0-9]+ messages from thermometry' || true; } |
    awk '{ n += $2 } END { print n + 0 }')"
  local row
  row="$(awk -v l="$label" -v c="$clients" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    -v b="$((size1 - size0))" -v e="$((n1 - n0))" -v u="$((unit1 - unit0))" -v j="$((cpu1 - cpu0))" \
    -v p="$((svc1 - svc0))" -v x="$suppressed" -v held="$(cat "$run/hold.out")" 'BEGIN {
      printf "%-6s %4d clients: journal %8.1f MB/h, %6.0f entries/min (thermometry.service %6.0f/min), %4.0f B/entry; CPU ms/s: journald %5.2f, thermometry %5.2f; suppressed so far: %d (%s)",
        l, c, b / s * 3600 / 1e6, e / s * 60, u / s * 60, (e > 0 ? b / e : 0), j / 1e6 / s, p / 1e6 / s, x, held }')"
  echo "$row"
  rows+=("$row")
}

while [ "$#" -ge 3 ]; do
  label="$1" program_deb="$2" standin_deb="$3"; shift 3
  echo "== $label: $(basename "$program_deb") ($(sha256sum "$program_deb" | cut -c1-12)), windows of $window s"
  if boot "$label" && set_up_service; then
    # The simulator logs each record it sends; out of the journal, the
    # journal's growth is the service's.
    inside sh -c 'mkdir -p /etc/systemd/system/thermometry-camera-sim.service.d &&
      printf "[Service]\nStandardOutput=null\n" >/etc/systemd/system/thermometry-camera-sim.service.d/quiet.conf &&
      systemctl daemon-reload && systemctl restart thermometry-camera-sim.service thermometry.service'
    ok "thermometry.service LogLevelMax: '$(inside systemctl show -P LogLevelMax thermometry.service)', the simulator's StandardOutput: $(inside systemctl show -P StandardOutput thermometry-camera-sim.service)"
    for clients in 1 100 400; do measure "$label" "$clients"; done
  fi
  halt
done
echo
printf '%s\n' "${rows[@]}"
[ "$failed" -eq 0 ]

# shellcheck shell=bash
# Reconnecting clients and a watcher of the port's listeners, and what they
# saw across a command that restarts the service (a restart, a reinstall).
# The upgrade check uses them too. Sourced by inside.sh.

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

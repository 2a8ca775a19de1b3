# shellcheck shell=bash
# The service's lines in the journal: its events at their levels, the
# readings and sends of every second in the day file alone, a camera failure
# among the problems, and nothing suppressed with 400 clients. Sourced by
# inside.sh.

# Runs CMD... every 0.1 s until it succeeds, for at most SECONDS.
wait_until() {  # SECONDS CMD...
  local tries=$(($1 * 10)) i; shift
  for i in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

day_file() { echo "/var/lib/thermometry/.log/temp/temp_$(inside date +%Y%m%d).log"; }
day_count() { inside grep -c -F -- "$1" "$(day_file)" || true; }
day_has_at_least() { [ "$(day_count "$1")" -ge "$2" ]; }
problems() { inside journalctl -q --no-pager -o cat -u thermometry.service -p warning; }
camera_failure_in_problems() { problems | grep -q 'NET_DVR_GET_MANUALTHERM_INFO failed, error code: '; }
# 5. 400 clients for 5 s; meanwhile the camera goes away (its simulator
# restarts; the SDK brings the link back within ten seconds, while the
# checks go on). Then the journal of this run of the service against the
# day file.
check_journal() {
  local clients=400 started hold_pid held status=0 connects journal day events debug_in_journal
  local missing notice_ok suppressed
  started="$(now)"
  connects="$(day_count ' New client connected: ')"
  inside timeout 60 python3 "$lib/client.py" hold 127.0.0.1 "$port" "$clients" 5 >"$run/hold.out" 2>&1 &
  hold_pid=$!
  if ! wait_until 20 day_has_at_least ' New client connected: ' $((connects + clients)); then
    check_failed journal "$clients clients did not all come within 20 s: $(indent <"$run/hold.out")"
    wait "$hold_pid" || true
    return 1
  fi
  inside systemctl restart thermometry-camera-sim.service
  wait_until 20 camera_failure_in_problems || true
  wait "$hold_pid" || status=$?
  held="$(cat "$run/hold.out")"

  # The program's own lines of this run, then the day file: the file is
  # written first, so it holds at least what the journal shows.
  journal="$(invocation_log thermometry.service)"
  day="$(inside cat "$(day_file)")"
  events="$(grep -vE '^\[[^]]*\] (Updated temperature: |.{1,4} Sent temperature to client )' <<<"$day")"
  debug_in_journal="$(grep -cE 'Updated temperature: |Sent temperature to client ' <<<"$journal" || true)"
  # Every log line in the journal is the day file's next event line.
  missing="$(awk 'NR == FNR { if (/^\[/) journal[++n] = $0; next }
      !started && $0 == journal[1] { started = 1; at = 1 }
      started && at <= n { if ($0 != journal[at]) { print "journal line " at ": " journal[at] "; day file: " $0; bad = 1; exit } at++ }
      END { if (bad) exit
            if (!started) print "the journal'"'"'s first line is not in the day file: " journal[1]
            else if (at <= n) print "the day file ends before journal line " at ": " journal[at] }' \
    <(echo "$journal") <(echo "$events"))"
  notice_ok="$(inside journalctl -q --no-pager -o cat -u thermometry.service -p notice |
    grep -c -e 'Thermometry initialized successfully' -e 'New client connected' || true)"
  suppressed="$(inside journalctl -q --no-pager -o cat | grep -E 'Suppressed [0-9]+ messages from thermometry' || true)"
  local summary="$clients clients ($held), the camera away and back; the journal: $(grep -c . <<<"$journal") lines of this run, $(grep -c 'New client connected' <<<"$journal") client arrivals, $(problems | grep -c .) at warning or worse; the day file: $(grep -c . <<<"$day") lines, $(grep -c 'Sent temperature to client ' <<<"$day") sends"
  if [ "$status" -eq 0 ] && [[ "$held" == "held $clients $clients "* ]] && [ -z "$missing" ] &&
    [ "$debug_in_journal" -eq 0 ] && grep -q 'Sent temperature to client ' <<<"$day" &&
    grep -q 'Updated temperature: ' <<<"$day" && grep -q 'Thermometry initialized successfully' <<<"$journal" &&
    [ "$(grep -c 'New client connected' <<<"$journal")" -ge "$clients" ] && camera_failure_in_problems &&
    ! problems | grep -q 'New client connected' && [ "$notice_ok" -eq 1 ] && [ -z "$suppressed" ]; then
    ok "journal: $summary; no reading or send in the journal, every journal line in the day file in order, nothing suppressed ($(seconds_since "$started") s)"
  else
    check_failed journal "$summary; readings or sends in the journal: $debug_in_journal; ${missing:-every journal line in the day file}; start and arrivals at notice: $notice_ok (wants 1); journald: ${suppressed:-nothing suppressed}; at warning or worse:$(echo; problems | tail -n 5 | indent)"
  fi
}

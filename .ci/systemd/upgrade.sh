# shellcheck shell=bash
# The upgrade from the old release: its services with reconnecting clients,
# then apt-get install of the packages under test, and what each port, socket
# and service went through. Sourced by inside.sh, after restarts.sh.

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


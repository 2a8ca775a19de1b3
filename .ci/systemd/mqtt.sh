# shellcheck shell=bash
# The service with MQTT: off without its URL file; with it, a broker in the
# container gets the retained status and camera state and the readings, and
# the password shows nowhere; an orderly stop leaves the status offline.
# Sourced by inside.sh.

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

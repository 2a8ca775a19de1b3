# shellcheck shell=bash
# The HTTP output of the packaged service: THERMOMETRY_HTTP in the
# environment file makes thermometry-http.socket, whose socket the program
# serves (-w), answering /healthz, and which holds its port across a
# restart. Sourced by inside.sh.
http_port=8080

http_get() {  # PATH
  inside timeout 40 python3 "$lib/client.py" http "http://127.0.0.1:$http_port$1" 30 2>&1
}

# 5. THERMOMETRY_HTTP=8080, a reload and a restart: the HTTP socket unit
# listens, the program has -w 8080 and answers /healthz; a restart keeps
# the same listening socket, and /healthz answers again afterwards.
check_http() {
  if ! inside sh -c "echo 'THERMOMETRY_HTTP=$http_port' >> /etc/thermometry/thermometry.env &&
      systemctl daemon-reload && timeout 90 systemctl restart thermometry.service" >"$run/http.log" 2>&1; then
    check_failed http "THERMOMETRY_HTTP=$http_port, daemon-reload, restart:$(echo; indent <"$run/http.log")"
    return 0
  fi
  local active health command before after again
  active="$(inside systemctl is-active thermometry-http.socket 2>&1 || true)"
  command="$(inside cat "/proc/$(main_pid)/cmdline" | tr '\0' ' ')"
  health="$(http_get /healthz)"
  if [ "$active" = active ] && [[ "$command" == *" -w $http_port "* || "$command" == *" -w $http_port" ]] &&
      [ "$health" = "200 ok" ]; then
    ok "http: thermometry-http.socket $active, listening on $(listeners "$http_port"); the program runs with -w $http_port; /healthz: $health"
  else
    check_failed http "thermometry-http.socket: $active; command line: $command; /healthz: $health"
    return 0
  fi
  before="$(listener_inodes "$http_port")"
  inside timeout 90 systemctl restart thermometry.service >"$run/http-restart.log" 2>&1 || true
  after="$(listener_inodes "$http_port")"
  again="$(http_get /healthz)"
  if [ -n "$before" ] && [ "$before" = "$after" ] && [ "$again" = "200 ok" ]; then
    ok "http-restart: the same listening socket on port $http_port before and after a restart ($after); /healthz: $again"
  else
    check_failed http-restart "the listening socket on port $http_port: ${before:-none} -> ${after:-none}; /healthz after the restart: $again"
  fi
}

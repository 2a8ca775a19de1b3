# shellcheck shell=bash
# Clients of the started service: Node.js naming "localhost", and a client
# on each loopback address. Sourced by inside.sh.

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

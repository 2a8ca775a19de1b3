#!/usr/bin/env bash
# The inside of the systemd checks' run, started by .ci/systemd-checks.sh in
# a private mount and PID namespace of which it is the first process: boots
# the containers, runs the checks in them, and prints one ok:, FAIL: or
# SKIPPED: line per check and a summary. Exit status 0 when every check
# passed, 1 otherwise.
#
#   inside.sh ROOT PROGRAM-DEB STANDIN-DEB RUN-ID OLD-PROGRAM-DEB OLD-STANDIN-DEB OLD-MISSING
#
# ROOT is the cached root that each boot overlays; OLD-MISSING, when not
# empty, says why there are no old packages and so no upgrade check.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"

root_lower="$1" program_deb="$2" standin_deb="$3" run_id="$4"
old_program_deb="$5" old_standin_deb="$6" old_missing="$7"
port=9000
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

summary() {
  summarized=yes
  if [ "$failed" -gt "$failed_before_boot" ] && [ -n "$leader" ]; then show_journal; fi
  echo
  echo "systemd checks: $passed ok, $failed failed, $skipped skipped"
  if [ "$failed" -gt 0 ]; then echo "failed: ${failed_names[*]}"; fi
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

# The checks, one file per concern.
# shellcheck source-path=SCRIPTDIR
. "$here/container.sh"
. "$here/service.sh"
. "$here/clients.sh"
. "$here/restarts.sh"
. "$here/mqtt.sh"
. "$here/http.sh"
. "$here/upgrade.sh"

trap finish EXIT
trap 'echo "interrupted: the container halts, the checks did not finish"; summarized=interrupted; exit 143' TERM INT HUP

mount -t tmpfs -o mode=0755,size=2g tmpfs /run
mkdir -p "$run"

# The MQTT checks run with the broker's URL in place before the restart and
# the reinstall, so those also stop and start the MQTT connection.
if boot fresh && set_up_service; then
  check_mqtt_off
  check_clients
  check_http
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

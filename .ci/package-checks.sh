#!/usr/bin/env bash
# Debian packages and systemd units: makes both packages for amd64 (native
# build) and arm64 (cross build) with cpack, in the build directories whose
# programs the suite tested (configured and built here when missing), and
# checks their control fields, their exact contents, the installed program's
# CPU and library search path, that the packaged program loads with the
# packaged stand-in SDK, the units with systemd-analyze, lintian's verdict,
# and what installing, removing and purging leave behind.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/elf-checks.sh

started=$(date +%s)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

version="$(sed -n 's/^project(thermometry VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
depends="libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)"
program_depends="$depends, libmosquitto1 (>= 2.0), libmicrohttpd12 (>= 0.9.50)"

# The exact contents, as dpkg-deb --contents lists them: mode owner path.
program_contents="drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
drwxr-xr-x root/root ./lib/systemd/system-generators/
-rwxr-xr-x root/root ./lib/systemd/system-generators/thermometry-generator
-rw-r--r-- root/root ./lib/systemd/system/thermometry.service
-rw-r--r-- root/root ./lib/systemd/system/thermometry@.service
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/thermometry/
-rwxr-xr-x root/root ./opt/thermometry/thermometry
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/sysusers.d/
-rw-r--r-- root/root ./usr/lib/sysusers.d/thermometry.conf
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/thermometry/
-rw-r--r-- root/root ./usr/share/doc/thermometry/README.md
-rw-r--r-- root/root ./usr/share/doc/thermometry/README.service.md
-rw-r--r-- root/root ./usr/share/doc/thermometry/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/thermometry/copyright
drwxr-xr-x root/root ./usr/share/doc/thermometry/docs/
-rw-r--r-- root/root ./usr/share/doc/thermometry/docs/web-page.png
-rw-r--r-- root/root ./usr/share/doc/thermometry/thermometry.env.example
-rw-r--r-- root/root ./usr/share/doc/thermometry/thermometry.mqtt.example
-rw-r--r-- root/root ./usr/share/doc/thermometry/thermometry.url.example
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/thermometry"
standin_contents="drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/thermometry-camera-sim.service
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/thermometry/
-rwxr-xr-x root/root ./opt/thermometry/camera-sim
-rw-r--r-- root/root ./opt/thermometry/libhcnetsdk.so
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/thermometry-camera-sim/
-rw-r--r-- root/root ./usr/share/doc/thermometry-camera-sim/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/thermometry-camera-sim/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/thermometry-camera-sim"

contents() { dpkg-deb --contents "$1" | awk '{ print $1, $2, $6 }'; }

expect_field() {  # DEB FIELD VALUE
  local actual
  actual="$(dpkg-deb --field "$1" "$2")"
  [ "$actual" = "$3" ] || fail "$(basename "$1") $2 is '$actual', expected '$3'"
  echo "ok: $(basename "$1") $2: $actual"
}

# The hand-written Depends must cover what the binaries ask for: dpkg-shlibdeps
# cannot tell for the cross build.
expect_covered_by_depends() {  # FILE
  local glibc glibcxx
  glibc="$(max_symbol_version "$1" GLIBC_)"
  glibcxx="$(max_symbol_version "$1" GLIBCXX_)"
  if [ -n "$glibc" ]; then version_le "$glibc" 2.34 || fail "$1 needs GLIBC_$glibc, Depends says libc6 (>= 2.34)"; fi
  # libstdc++6 of GCC 12 provides up to GLIBCXX_3.4.30.
  if [ -n "$glibcxx" ]; then version_le "$glibcxx" 3.4.30 || fail "$1 needs GLIBCXX_$glibcxx, Depends says libstdc++6 (>= 12)"; fi
  echo "ok: $1 needs GLIBC_${glibc:-none}, GLIBCXX_${glibcxx:-none}: covered by Depends"
}

# The camera's and the broker's URLs hold passwords: a unit hands them to the
# program as credential files (-s @FILE, -m @FILE), never on a command line,
# which /proc shows to every user, nor through env; the broker's is optional. The unit reports readiness and keeps a
# watchdog, its journal lines are tagged, and standard output and error go
# to the journal, which keeps info and above.
check_unit_secrets() {  # UNIT-FILE NAME-OF-THE-URL-FILE
  local unit="$1" name="$2" tag exec
  tag=thermometry; [ "$name" = thermometry ] || tag='thermometry@%i'
  grep -qxF "ExecStart=/opt/thermometry/thermometry -s @%d/url -c \${THERMOMETRY_CHANNEL} -t \${THERMOMETRY_PORT} -m @%d/mqtt \$THERMOMETRY_HTTP_ARGS" "$unit" ||
    fail "$(basename "$unit") does not start /opt/thermometry/thermometry with the URLs' credentials"
  exec="$(grep -E '^[[:space:]]*Exec[A-Za-z]*=' "$unit")"
  if grep -qiE 'THERMOMETRY_URL|rtsp:|mqtts?:|passw|env ' <<<"$exec"; then
    fail "$(basename "$unit") passes the URL or a password on a command line: $exec"
  fi
  local line
  for line in "LoadCredential=url:/etc/thermometry/$name.url" "LoadCredential=mqtt:/etc/thermometry/$name.mqtt" \
      'SetCredential=mqtt:\n' UnsetEnvironment=THERMOMETRY_URL Type=notify NotifyAccess=main WatchdogSec=30s \
      "SyslogIdentifier=$tag" StandardOutput=journal StandardError=inherit LogLevelMax=info; do
    grep -qxF "$line" "$unit" || fail "$(basename "$unit") lacks $line"
  done
  echo "ok: $(basename "$unit"): camera and MQTT URLs as credentials, not on the command line; Type=notify, watchdog, tag $tag, journal at info and above"
}

check_packages() {  # PRESET DEB-ARCH FILE-ARCH RUNNER...
  local preset="$1" arch="$2" cpu="$3"; shift 3
  local build="build/$preset"
  echo
  echo "== $arch packages ($build)"
  if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset "$preset"; fi
  cmake --build --preset "$preset"

  # The build tree's program finds the built stand-in, nothing else.
  local sdk_dir
  sdk_dir="$(sed -n 's/^HCNETSDK_RUNTIME_DIR:INTERNAL=//p' "$build/CMakeCache.txt")"
  expect_runpath "$build/thermometry" "$sdk_dir" "$sdk_dir/HCNetSDKCom"

  rm -rf "$build/packages"
  (cd "$build" && cpack -G DEB >/dev/null)
  local program="$build/packages/thermometry_${version}_${arch}.deb"
  local standin="$build/packages/thermometry-camera-sim_${version}_${arch}.deb"
  [ -f "$program" ] || fail "no $program"
  [ -f "$standin" ] || fail "no $standin"
  [ "$(find "$build/packages" -maxdepth 1 -name '*.deb' | wc -l)" -eq 2 ] || fail "other packages in $build/packages"

  expect_field "$program" Package thermometry
  expect_field "$program" Architecture "$arch"
  expect_field "$program" Version "$version"
  expect_field "$program" Depends "$program_depends"
  expect_field "$program" Suggests thermometry-camera-sim
  expect_field "$standin" Package thermometry-camera-sim
  expect_field "$standin" Architecture "$arch"
  expect_field "$standin" Depends "$depends"

  [ "$(contents "$program")" = "$program_contents" ] ||
    fail "$(basename "$program") contents differ:$(echo; diff <(echo "$program_contents") <(contents "$program"))"
  [ "$(contents "$standin")" = "$standin_contents" ] ||
    fail "$(basename "$standin") contents differ:$(echo; diff <(echo "$standin_contents") <(contents "$standin"))"
  echo "ok: contents of both packages"

  # Maintainer scripts: present, executable, valid shell.
  local control="$work/$arch-control" script deb
  for deb in "$program" "$standin"; do
    rm -rf "$control"
    dpkg-deb --control "$deb" "$control"
    for script in postinst prerm postrm; do
      [ -x "$control/$script" ] || fail "$(basename "$deb"): $script missing or not executable"
      sh -n "$control/$script" || fail "$(basename "$deb"): $script is not valid sh"
    done
  done
  echo "ok: maintainer scripts"

  check_lintian "$program" "$standin"

  local root="$work/$arch-root"
  dpkg-deb --extract "$program" "$root"
  dpkg-deb --extract "$standin" "$root"
  local exe="$root/opt/thermometry/thermometry"
  expect_arch "$exe" "$cpu"
  expect_arch "$root/opt/thermometry/libhcnetsdk.so" "$cpu"
  expect_arch "$root/opt/thermometry/camera-sim" "$cpu"
  expect_needed "$exe" libhcnetsdk.so
  expect_runpath "$exe" /opt/thermometry /opt/thermometry/HCNetSDKCom
  file -b "$exe" | grep -q ", stripped" || fail "$exe is not stripped"
  local f
  for f in "$exe" "$root/opt/thermometry/libhcnetsdk.so" "$root/opt/thermometry/camera-sim"; do
    expect_covered_by_depends "$f"
  done
  check_unit_secrets "$root/lib/systemd/system/thermometry.service" thermometry
  check_unit_secrets "$root/lib/systemd/system/thermometry@.service" '%i'

  # The packaged program loads with the packaged stand-in, every symbol bound
  # at start: without -s it must say so and exit 255.
  local out status=0
  out="$("$@" "$exe" 2>&1)" || status=$?
  [ "$status" -eq 255 ] || fail "packaged program exited $status, expected 255: $out"
  grep -qF "Missing required argument: -s <rtsp_url>" <<<"$out" || fail "packaged program said: $out"
  echo "ok: packaged program runs with the packaged libhcnetsdk.so"

  if [ "$arch" = amd64 ]; then units_root="$root"; fi
}

# lintian: no error and no warning; the info-level hints are shown. The
# overrides that come with the packages say why their files are in /opt.
check_lintian() {  # DEB...
  local out status=0 deb top
  if ! command -v lintian >/dev/null 2>&1; then
    echo "SKIPPED: lintian is not installed"
    return 0
  fi
  out="$(lintian --fail-on error,warning --display-level '>=pedantic' "$@" 2>&1)" || status=$?
  out="$(grep -v '^running with root privileges' <<<"$out" || true)"
  [ -z "$out" ] || echo "$out"
  [ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
  # A version bump must come with a changelog entry.
  for deb in "$@"; do
    top="$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - --wildcards './usr/share/doc/*/changelog.gz' | gzip -dc | head -n 1)"
    [[ "$top" == "thermometry ($version) "* ]] || fail "$(basename "$deb"): the changelog's last entry is '$top', not $version"
  done
  echo "ok: lintian: no error or warning; the changelogs' last entry is $version"
}

check_units() {  # ROOT: an extracted program package
  echo
  echo "== systemd units"
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIPPED: systemd-analyze is not installed"
    return 0
  fi
  # A unit that must verify cleanly tells whether systemd-analyze can work
  # here at all; if it cannot, that is the container's doing, not the units'.
  local probe="$work/units/probe"
  mkdir -p "$probe"
  printf '[Unit]\nDescription=probe\n\n[Service]\nExecStart=/bin/true\n' >"$probe/thermometry-probe.service"
  local out
  if ! out="$(systemd-analyze verify "$probe/thermometry-probe.service" 2>&1)" || [ -n "$out" ]; then
    echo "SKIPPED: systemd-analyze verify does not work here: $out"
    return 0
  fi

  # The units as packaged, the template also as an instance. verify reports
  # unknown keys and bad values as warnings with status 0: any output fails.
  local units="$work/units/verify" unit
  mkdir -p "$units"
  cp "$1/lib/systemd/system/thermometry.service" "$units/"
  cp "$1/lib/systemd/system/thermometry@.service" "$units/"
  cp "$1/lib/systemd/system/thermometry@.service" "$units/thermometry@hall.service"
  # verify wants the program in place: the copies start the extracted one
  # (its path in the packaged units is checked above).
  sed -i "s#^ExecStart=/opt/thermometry/#ExecStart=$1/opt/thermometry/#" "$units"/*.service
  for unit in thermometry.service thermometry@.service thermometry@hall.service; do
    if ! out="$(systemd-analyze verify "$units/$unit" 2>&1)" || [ -n "$out" ]; then
      fail "systemd-analyze verify $unit: $out"
    fi
    echo "ok: systemd-analyze verify $unit"
  done
  check_generator "$1" "$units"
  # The sandbox must not quietly get weaker: exposure at most 3.0 (of 10;
  # the threshold is in tenths).
  for unit in thermometry.service thermometry@hall.service; do
    out="$(systemd-analyze security --offline=yes --threshold=30 "$units/$unit" 2>&1)" ||
      fail "systemd-analyze security $unit: $(tail -n 1 <<<"$out")"
    echo "ok: $(tail -n 1 <<<"$out")"
  done
}

# The generator, run on environment files of every kind: a socket unit and
# a drop-in that makes the service want it for each service with a port,
# nothing for console mode, the same for THERMOMETRY_HTTP (a socket named
# http, -w for the program), a warning for a port or an address that is not
# one. The units it makes must verify with their services.
check_generator() {  # ROOT UNITS-DIR
  local config="$work/generator/etc" out="$work/generator/out" generator="$work/generator/thermometry-generator"
  mkdir -p "$config" "$out"
  sed "s#^config=/etc/thermometry\$#config=$config#" "$1/lib/systemd/system-generators/thermometry-generator" >"$generator"
  chmod +x "$generator"
  grep -q "^config=$config\$" "$generator" || fail "the generator's config= line has changed"
  printf 'THERMOMETRY_CHANNEL=2\nTHERMOMETRY_PORT=9000\nTHERMOMETRY_HTTP=8080\n' >"$config/thermometry.env"
  printf 'THERMOMETRY_PORT = "9001"\n' >"$config/hall.env"
  printf 'THERMOMETRY_PORT=0\nTHERMOMETRY_HTTP="127.0.0.1:8081"\n' >"$config/console.env"
  printf 'THERMOMETRY_PORT=90000\nTHERMOMETRY_HTTP=localhost:80\n' >"$config/broken.env"
  local warnings
  warnings="$("$generator" "$out" 2>&1)" || fail "the generator failed: $warnings"
  [ "$warnings" = "thermometry-generator: $config/broken.env: THERMOMETRY_HTTP=localhost:80 is not PORT, ADDRESS:PORT or [IPV6]:PORT; no HTTP for thermometry@broken.service
thermometry-generator: $config/broken.env: THERMOMETRY_PORT=90000 is not a port; no socket for thermometry@broken.service" ] ||
    fail "the generator said: $warnings"
  local made
  made="$(cd "$out" && find . -type f | sort | tr '\n' ' ')"
  [ "$made" = "./thermometry-http.socket ./thermometry-http@console.socket ./thermometry.service.d/50-http.conf ./thermometry.service.d/50-socket.conf ./thermometry.socket ./thermometry@console.service.d/50-http.conf ./thermometry@hall.service.d/50-socket.conf ./thermometry@hall.socket " ] ||
    fail "the generator made: $made"
  grep -qx 'ListenStream=9001' "$out/thermometry@hall.socket" || fail "thermometry@hall.socket: $(cat "$out/thermometry@hall.socket")"
  grep -qx 'BindIPv6Only=both' "$out/thermometry.socket" || fail "thermometry.socket is not dual-stack"
  grep -qx 'ListenStream=127.0.0.1:8081' "$out/thermometry-http@console.socket" &&
    grep -qx 'FileDescriptorName=http' "$out/thermometry-http@console.socket" &&
    grep -qx 'Service=thermometry@console.service' "$out/thermometry-http@console.socket" ||
    fail "thermometry-http@console.socket: $(cat "$out/thermometry-http@console.socket")"
  grep -qxF 'Environment="THERMOMETRY_HTTP_ARGS=-w 8080"' "$out/thermometry.service.d/50-http.conf" ||
    fail "thermometry.service.d/50-http.conf: $(cat "$out/thermometry.service.d/50-http.conf")"
  local unit
  cp "$out"/*.socket "$2/"
  cp -r "$out/thermometry.service.d" "$out/thermometry@hall.service.d" "$out/thermometry@console.service.d" "$2/"
  cp "$2/thermometry@.service" "$2/thermometry@console.service"
  for unit in thermometry.socket thermometry@hall.socket thermometry-http.socket thermometry-http@console.socket; do
    local service="${unit%.socket}.service"
    service="${service/thermometry-http/thermometry}"
    if ! warnings="$(cd "$2" && systemd-analyze verify "$unit" "$service" 2>&1)" || [ -n "$warnings" ]; then
      fail "systemd-analyze verify $unit: $warnings"
    fi
    echo "ok: systemd-analyze verify $unit (made by the generator) with its service"
  done
  echo "ok: the generator makes a dual-stack socket for each service with a port, none for console mode, an HTTP socket named http for THERMOMETRY_HTTP, and warns of a bad port or address"
}

# The simulator's unit, run as its packaged user-less, sandboxed self.
check_sim_unit() {  # ROOT: an extracted stand-in package
  command -v systemd-analyze >/dev/null 2>&1 || return 0
  [ -d "$work/units/verify" ] || return 0  # check_units found systemd-analyze unusable here
  local unit="$work/units/verify/thermometry-camera-sim.service" out
  sed "s#^ExecStart=/opt/thermometry/#ExecStart=$1/opt/thermometry/#" \
    "$1/lib/systemd/system/thermometry-camera-sim.service" >"$unit"
  if ! out="$(systemd-analyze verify "$unit" 2>&1)" || [ -n "$out" ]; then
    fail "systemd-analyze verify thermometry-camera-sim.service: $out"
  fi
  echo "ok: systemd-analyze verify thermometry-camera-sim.service"
  out="$(systemd-analyze security --offline=yes --threshold=30 "$unit" 2>&1)" ||
    fail "systemd-analyze security thermometry-camera-sim.service: $(tail -n 1 <<<"$out")"
  echo "ok: $(tail -n 1 <<<"$out")"
}

# Installs both packages, removes them, then purges them, in a throw-away
# copy of this machine: an overlay of / in a private mount namespace, with
# empty /run and /tmp, so that nothing reaches the real system or its
# systemd. Removing keeps the administrator's files and the logs; purging
# deletes them and the enablement links; the system user stays.
check_purge() {  # PROGRAM-DEB STANDIN-DEB
  echo
  echo "== install, remove, purge"
  # unshare makes every mount of the new namespace private first, so that
  # nothing mounted there shows elsewhere; in a chroot, whose / is no mount
  # point, it cannot, and the check does not run.
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "SKIPPED: needs root and a private mount namespace (a chroot cannot have one)"
    return 0
  fi
  local log="$work/purge.log" status=0
  unshare --mount --propagation private bash -s "$1" "$2" <<'CHECK' >"$log" 2>&1 || status=$?
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
top="$(mktemp -d)"
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
root="$top/root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
mkdir -p "$root/var/tmp/debs"
cp "$1" "$2" "$root/var/tmp/debs/"
chroot "$root" /bin/bash -s <<'INSIDE'
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
export DEBIAN_FRONTEND=noninteractive
wants=/etc/systemd/system/multi-user.target.wants
# An instance set up by an earlier version: the URL in its environment file.
mkdir -m 0700 /etc/thermometry
printf '%s\n' "THERMOMETRY_URL='rtsp://admin:p:a@ss@127.0.0.3:554/'" THERMOMETRY_PORT=9001 >/etc/thermometry/old.env
dpkg -i /var/tmp/debs/*.deb </dev/null
getent passwd thermometry >/dev/null || fail "no user thermometry after installing"
[ "$(cat /etc/thermometry/old.url)" = 'rtsp://admin:p:a@ss@127.0.0.3:554/' ] || fail "old.url is [$(cat /etc/thermometry/old.url)]"
[ "$(stat -c %a:%U /etc/thermometry/old.url)" = 600:root ] || fail "old.url is $(stat -c %a:%U /etc/thermometry/old.url)"
if grep -q 'rtsp:' /etc/thermometry/old.env; then fail "old.env still holds the URL"; fi
grep -qx THERMOMETRY_PORT=9001 /etc/thermometry/old.env || fail "old.env lost its port"
echo "ok: installing moves THERMOMETRY_URL of an earlier version's environment file into its URL file"
[ "$(stat -c %a:%U /etc/thermometry)" = 700:root ] || fail "/etc/thermometry is $(stat -c %a:%U /etc/thermometry)"
# What the administrator and the services make.
echo 'rtsp://admin:secret@127.0.0.2:554/' >/etc/thermometry/thermometry.url
echo 'THERMOMETRY_PORT=9000' >/etc/thermometry/thermometry.env
mkdir -p /var/lib/thermometry/hall/.log/temp
echo '[2026-01-01 00:00:00] a line' >/var/lib/thermometry/hall/.log/temp/temp_20260101.log
systemctl enable thermometry.service thermometry-camera-sim.service
mkdir -p "$wants" && ln -s /lib/systemd/system/thermometry@.service "$wants/thermometry@hall.service"

apt-get -o Dpkg::Use-Pty=0 remove -y -q thermometry thermometry-camera-sim </dev/null
for f in /opt/thermometry/thermometry /opt/thermometry/camera-sim /lib/systemd/system/thermometry-camera-sim.service; do
  [ ! -e "$f" ] || fail "$f is left after apt remove"
done
for f in /etc/thermometry/thermometry.url /etc/thermometry/thermometry.env          /var/lib/thermometry/hall/.log/temp/temp_20260101.log; do
  [ -e "$f" ] || fail "apt remove deleted $f"
done
echo "ok: apt remove keeps /etc/thermometry and /var/lib/thermometry"

apt-get -o Dpkg::Use-Pty=0 purge -y -q thermometry thermometry-camera-sim </dev/null
for f in /etc/thermometry /var/lib/thermometry /opt/thermometry; do
  [ ! -e "$f" ] || fail "$f is left after apt purge"
done
left="$(find /etc/systemd/system -type l -name 'thermometry*')"
[ -z "$left" ] || fail "left after apt purge: $left"
if dpkg-query -W thermometry thermometry-camera-sim >/dev/null 2>&1; then fail "dpkg still knows the packages"; fi
getent passwd thermometry >/dev/null || fail "apt purge removed the user thermometry"
echo "ok: apt purge deletes /etc/thermometry, /var/lib/thermometry and the enablement links; the user stays"
INSIDE
CHECK
  grep '^ok: ' "$log" || true
  [ "$status" -eq 0 ] || fail "install, remove, purge (status $status):$(echo; tail -n 25 "$log")"
}

units_root=""
check_packages ci amd64 "x86-64" env LD_BIND_NOW=1 LD_LIBRARY_PATH="$work/amd64-root/opt/thermometry"
check_packages arm64 arm64 "ARM aarch64" \
  qemu-aarch64 -L / -E LD_BIND_NOW=1 -E LD_LIBRARY_PATH="$work/arm64-root/opt/thermometry"
check_units "$units_root"
check_sim_unit "$units_root"
check_purge build/ci/packages/thermometry_"$version"_amd64.deb build/ci/packages/thermometry-camera-sim_"$version"_amd64.deb

echo
for deb in build/ci/packages/*.deb build/arm64/packages/*.deb; do
  echo "-- dpkg-deb --contents $deb"
  dpkg-deb --contents "$deb"
done
echo
echo "package checks: $(( $(date +%s) - started )) s"

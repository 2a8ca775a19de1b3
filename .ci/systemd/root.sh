# shellcheck shell=bash
# The systemd checks' cached root: Debian 12 made once with debootstrap from
# the archive that this machine's apt uses, kept in $cache. Sourced by
# .ci/systemd-checks.sh, which sets cache, suite, include, recipe and root.

# The archive of SUITE's main component that the machine's apt sources name,
# in apt's order (/etc/apt/sources.list, then the *.list and *.sources files
# of sources.list.d), one-line and deb822 formats alike: prints the first
# such URI without its trailing slash, or nothing.
apt_mirror() {  # SUITE
  local apt="${THERMOMETRY_CI_APT_DIR:-/etc/apt}" files=() file
  [ -f "$apt/sources.list" ] && files+=("$apt/sources.list")
  for file in "$apt"/sources.list.d/*; do
    case "$file" in *.list | *.sources) [ -f "$file" ] && files+=("$file") ;; esac
  done
  [ "${#files[@]}" -gt 0 ] || return 0
  awk -v suite="$1" '
    function has(list, word,   n, i, w) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function found(uri) { sub(/\/+$/, "", uri); print uri; done = 1; exit }
    # A deb822 stanza ends at a blank line or at the end of its file.
    function stanza_end(   n, i, u) {
      if (has(f["types"], "deb") && tolower(f["enabled"]) != "no" && has(f["suites"], suite) &&
          has(f["components"], "main")) {
        n = split(f["uris"], u, /[ \t]+/)
        for (i = 1; i <= n; i++) if (u[i] != "") found(u[i])
      }
      split("", f); key = ""
    }
    FNR == 1 { if (deb822) stanza_end(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 && /^[ \t]*#/ { next }
    deb822 && /^[ \t]*$/ { stanza_end(); next }
    deb822 && /^[ \t]/ { if (key != "") f[key] = f[key] " " $0; next }
    deb822 {
      key = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", value)
      f[key] = value
      next
    }
    # One-line format: deb [OPTIONS] URI SUITE COMPONENT...
    {
      sub(/#.*/, "")
      if ($1 != "deb") next
      line = $0
      sub(/^[ \t]*deb[ \t]+/, "", line)
      if (line ~ /^\[/) sub(/^\[[^]]*\][ \t]*/, "", line)
      n = split(line, w, /[ \t]+/)
      if (n >= 3 && w[2] == suite) for (i = 3; i <= n; i++) if (w[i] == "main") found(w[1])
    }
    END { if (deb822 && !done) stanza_end() }
  ' "${files[@]}"
}

root_is_valid() {
  [ -f "$root.ok" ] && [ -x "$root/lib/systemd/systemd" ] && [ -x "$root/usr/bin/python3" ] &&
    [ -x "$root/usr/bin/ss" ] && [ -x "$root/usr/sbin/mosquitto" ] && [ -x "$root/usr/bin/mosquitto_sub" ] && [[ "$(chroot "$root" node --version 2>/dev/null)" == v18.* ]] &&
    compgen -G "$root/usr/lib/*/libmicrohttpd.so.12" >/dev/null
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
  local build log status attempt mirror
  command -v debootstrap >/dev/null 2>&1 || skip "no cached root in $cache and debootstrap is not installed"
  mirror="${THERMOMETRY_CI_MIRROR:-$(apt_mirror "$suite")}"
  [ -n "$mirror" ] ||
    skip "no cached root in $cache and the machine's apt sources name no archive of $suite main (/etc/apt/sources.list, /etc/apt/sources.list.d); set THERMOMETRY_CI_MIRROR"
  case "$mirror" in
    file:*) [ -f "${mirror#file:}/dists/$suite/Release" ] ||
              skip "no cached root in $cache and $mirror has no $suite" ;;
    *) wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$suite/InRelease" 2>/dev/null ||
         skip "no cached root in $cache and $mirror cannot be reached (no network for debootstrap)" ;;
  esac
  build="$(mktemp -d "$cache/build.XXXXXX")"
  log="$build/debootstrap.log"
  # A second try for a mirror that failed once on the way.
  for attempt in 1 2; do
    echo "making the root: debootstrap --variant=minbase --include=$include $suite $mirror (try $attempt)"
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
  root_is_valid || fail "the root made in $root lacks systemd, python3, ss, mosquitto, its clients, Node.js 18 or libmicrohttpd12"
  echo "made the root in $root in $((SECONDS - started)) s"
}

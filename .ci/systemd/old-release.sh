# shellcheck shell=bash
# The packages of the release that the upgrade check starts from. Sourced by
# .ci/systemd-checks.sh, which sets self, cache, arch, old_commit and
# old_version.

# The packages of the release that the upgrade check starts from, built from
# its commit in this repository (tests off) and kept beside the root, one
# directory per commit and architecture. Without them the upgrade check is
# skipped, with the reason.
old_dir="$cache/release-$old_commit-$arch"
old_program="$old_dir/thermometry_${old_version}_$arch.deb"
old_standin="$old_dir/thermometry-camera-sim_${old_version}_$arch.deb"
old_missing=""
old_made=cached
old_packages_are_valid() {
  [ -f "$old_dir.ok" ] && [ "$(dpkg-deb --field "$old_program" Version 2>/dev/null)" = "$old_version" ] &&
    [ "$(dpkg-deb --field "$old_standin" Version 2>/dev/null)" = "$old_version" ]
}
make_old_packages() {
  local repo build status=0 tool
  repo="$(dirname "$self")/.."
  command -v git >/dev/null 2>&1 || { old_missing="git is not installed"; return; }
  for tool in cmake cpack; do
    command -v "$tool" >/dev/null 2>&1 || { old_missing="$tool is not installed"; return; }
  done
  git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || { old_missing="$(readlink -f "$repo") is not a git checkout"; return; }
  git -C "$repo" cat-file -e "$old_commit^{commit}" 2>/dev/null ||
    { old_missing="commit $old_commit ($old_version) is not in this clone (a shallow clone?)"; return; }
  echo "building the $old_version packages from commit $old_commit (tests off)"
  build="$(mktemp -d "$cache/build.XXXXXX")"
  mkdir "$build/src"
  git -C "$repo" archive "$old_commit" | tar -x -C "$build/src" || status=$?
  [ "$status" -ne 0 ] || cmake -S "$build/src" -B "$build/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTHERMOMETRY_BUILD_TESTS=OFF >"$build/log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || cmake --build "$build/build" -j2 >>"$build/log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || (cd "$build/build" && cpack -G DEB) >>"$build/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    old_missing="building the $old_version packages from commit $old_commit failed (status $status):$(echo; tail -n 15 "$build/log" | sed 's/^/  | /')"
    rm -rf "$build"
    return
  fi
  rm -rf "$old_dir" "$old_dir.ok"
  mkdir "$old_dir"
  mv "$build/build/packages/"*.deb "$old_dir/"
  rm -rf "$build"
  printf 'commit %s\nmade %s\n' "$old_commit" "$(date -u +%FT%TZ)" >"$old_dir.ok"
  old_packages_are_valid ||
    old_missing="the packages built from commit $old_commit are not thermometry and thermometry-camera-sim $old_version for $arch"
}

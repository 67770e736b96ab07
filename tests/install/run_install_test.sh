#!/usr/bin/env bash
# The program as a user installs it. From the build tree:
#  - cmake --install puts the program, its man page and the README under a prefix, and the
#    simulator component the virtual unit and the stand-in boot tool (and nothing else);
#  - cpack makes the Debian package; its contents are unpacked into a scratch folder that is
#    then made read-only, and the installed firmcaster, found through PATH, interrogates the
#    installed virtual unit (firmcaster -i -y): the units' reports, exit code 0, the run log
#    under XDG_STATE_HOME (the program's folder cannot take it);
#  - with a Windows build tree, cpack makes the zip of Firmcaster.exe and its README.
#
#   run_install_test.sh --build DIR --examples DIR --work DIR [--windows DIR]
#
# As root, whom file modes do not stop, the installed program and the virtual unit run as
# the user nobody.
set -uo pipefail

build="" examples="" work="" windows=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --examples) examples="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --windows) windows="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_file() {
  [ -f "$1" ] || fail "$2: $1 is missing"
}

# The installed program against the installed virtual unit, the package folder read-only.
# Root, whom file modes do not stop, runs both as the user nobody, in a folder under /tmp
# that nobody can reach (the checkout may be under /root).
run_installed() {
  local run as_user=()
  if [ "$(id -u)" = 0 ]; then
    run="$(mktemp -d /tmp/firmcaster-install-XXXXXX)"
    chmod 755 "$run"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  else
    run="$work/run"
    mkdir -p "$run"
  fi
  cp -a "$work/package" "$run/package"
  cp "$work/simulator/bin/tolvenor-sim" "$examples/da2-bus.bus" "$run/"
  mkdir -p "$run/scratch/dev" "$run/scratch/home" "$run/scratch/state" "$run/scratch/cwd"
  [ "$(id -u)" != 0 ] || chown -R 65534:65534 "$run/scratch"
  local pkg="$run/package" s="$run/scratch"
  if "${as_user[@]}" touch "$pkg/usr/bin/probe" 2>/dev/null; then
    echo "FAIL: $pkg/usr/bin is writable"
    rm -rf "$run"
    return 1
  fi

  "${as_user[@]}" "$run/tolvenor-sim" --bus "$run/da2-bus.bus" --link "$s/dev/com1" \
    >"$work/sim.log" 2>&1 &
  local sim_pid=$! failed=0
  check_installed_run "$pkg" "$s" "${as_user[@]}" || failed=1
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  [ "$run" = "$work/run" ] || rm -rf "$run"
  return $failed
}

# check_installed_run PACKAGE SCRATCH [COMMAND-PREFIX...]: firmcaster -i -y from the
# package, through PATH, against the virtual unit linked as SCRATCH/dev/com1.
check_installed_run() {
  local pkg="$1" s="$2"
  shift 2
  for _ in $(seq 1 200); do
    [ -L "$s/dev/com1" ] && break
    sleep 0.05
  done
  [ -L "$s/dev/com1" ] || { cat "$work/sim.log"; echo "FAIL: the virtual unit did not start"; return 1; }

  local code=0
  (cd "$s/cwd" && "$@" env -i PATH="$pkg/usr/bin:/usr/bin:/bin" HOME="$s/home" \
    XDG_STATE_HOME="$s/state" TOLVENORDEVDIR="$s/dev" firmcaster -i -y \
    </dev/null >"$work/run.out" 2>&1) || code=$?
  tr -d '\r' <"$work/run.out" >"$work/run.txt"
  cat "$work/run.txt"
  local failed=0
  [ "$code" = 0 ] || { echo "FAIL: exit code $code"; failed=1; }
  local version
  version="$(cat "$work/package.version")"
  local line
  for line in "Firmcaster $version" "COM1 opened" \
      "   Unit Type       : DA2/PA2 Display" "   Software        : v6.05r01" \
      "Tolvenor Unit(s) found: 3 9" \
      "   Unit Type       : TA1 Transmitter" "   Software        : v6.05r02" \
      "   Unit Type       : RA1 Remote I/O Unit" "   Software        : v6.05r03"; do
    grep -qxF -- "$line" "$work/run.txt" || { echo "FAIL: no line '$line'"; failed=1; }
  done
  compgen -G "$s/state/Tolvenor/LogFiles/20*.log" >/dev/null ||
    { echo "FAIL: no run log under $s/state/Tolvenor/LogFiles"; failed=1; }
  [ ! -e "$pkg/usr/bin/LogFiles" ] || { echo "FAIL: a LogFiles folder in the program's folder"; failed=1; }
  return $failed
}

[ ! -d "$work" ] || chmod -R u+w "$work"  # a run stopped half-way leaves the package read-only
rm -rf "$work"
mkdir -p "$work"

echo "== cmake --install"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
expect_file "$work/prefix/bin/firmcaster" "cmake --install"
expect_file "$work/prefix/share/man/man1/firmcaster.1" "cmake --install"
expect_file "$work/prefix/share/doc/firmcaster/README.md" "cmake --install"
[ ! -e "$work/prefix/bin/tolvenor-sim" ] || fail "the virtual unit installed without being asked for"
cmake --install "$build" --prefix "$work/simulator" --component simulator \
  >"$work/install-sim.log" 2>&1 || { cat "$work/install-sim.log"; fail "cmake --install --component simulator"; }
expect_file "$work/simulator/bin/tolvenor-sim" "the simulator component"
expect_file "$work/simulator/libexec/firmcaster/bin/Loadsmith" "the simulator component"
[ ! -e "$work/simulator/bin/firmcaster" ] || fail "the simulator component carries the program"

echo "== cpack (Debian package)"
if cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
  deb="$(compgen -G "$work/cpack/firmcaster_*.deb" | head -1)"
  if [ -z "$deb" ]; then
    cat "$work/cpack.log"
    fail "cpack made no .deb"
  else
    basename "$deb"
    dpkg-deb -f "$deb" Version >"$work/package.version"
    [ "$(dpkg-deb -f "$deb" Package)" = firmcaster ] || fail "package name"
    dpkg-deb -x "$deb" "$work/package"
    expect_file "$work/package/usr/bin/firmcaster" "the package"
    expect_file "$work/package/usr/share/man/man1/firmcaster.1" "the package"
    expect_file "$work/package/usr/share/doc/firmcaster/README.md" "the package"
    [ ! -e "$work/package/usr/bin/tolvenor-sim" ] || fail "the package carries the virtual unit"
    chmod -R a-w "$work/package"
    echo "== the installed program, read-only, through PATH, against the virtual unit"
    run_installed || fail "the installed program's run"
    chmod -R u+w "$work"
  fi
else
  cat "$work/cpack.log"
  fail "cpack"
fi

if [ -n "$windows" ] && [ -f "$windows/CPackConfig.cmake" ] && [ -f "$windows/bin/Firmcaster.exe" ]; then
  echo "== cpack (Windows zip)"
  if cpack --config "$windows/CPackConfig.cmake" -B "$work/cpack-windows" \
      >"$work/cpack-windows.log" 2>&1; then
    zip="$(compgen -G "$work/cpack-windows/Firmcaster-*.zip" | head -1)"
    if [ -z "$zip" ]; then
      cat "$work/cpack-windows.log"
      fail "cpack made no .zip"
    else
      basename "$zip"
      mkdir -p "$work/zip"
      (cd "$work/zip" && cmake -E tar xf "$zip")
      top="$work/zip/$(basename "$zip" .zip)"
      expect_file "$top/Firmcaster.exe" "the zip"
      expect_file "$top/README.md" "the zip"
      [ "$(head -c 2 "$top/Firmcaster.exe" 2>/dev/null)" = MZ ] || fail "Firmcaster.exe in the zip is no Windows program"
      [ "$(find "$top" -type f | wc -l)" = 2 ] || fail "the zip holds more than Firmcaster.exe and README.md"
    fi
  else
    cat "$work/cpack-windows.log"
    fail "cpack of the Windows build"
  fi
else
  echo "no Windows build in ${windows:-(none given)}: the zip is not made"
fi

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "installed and packaged"

#!/usr/bin/env bash
# The Windows program under Wine against the virtual unit. For each bus the same run
# (firmcaster -i -y, or the options the scenario names; the unit on COM5 found by the scan
# of all ports) is made with the
# Linux program and with Firmcaster.exe under Wine, COM5 mapped to the virtual unit's
# pseudo-terminal; the console output must be the same byte for byte apart from the line
# that names the run log (and the folder part of the extracted log files' names), and so
# must the exit code; log files extracted with -x must be the same. Wine's output goes to
# files, never
# through a pipe. Each run starts with no recorded port; the Windows run must record COM5
# in the registry.
#
# Production-station scenarios run both programs with a parameter file (Firmforge=1,
# Program=1) and the stand-in boot tool built for each system (Loadsmith beside firmcaster,
# Loadsmith.exe beside Firmcaster.exe).
#
# Both runs write their run report (TOLVENORREPORT); each must satisfy docs/report.schema.json
# and the two must be the same apart from times, paths and the build line.
#
# Exit codes: 0 all passed, 1 a run differed or failed, 77 skipped (no Windows build or
# no wine), which CTest reports as skipped.
set -uo pipefail

exe="" linux="" sim="" examples="" prefix="" work="" boot_tool=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --linux) linux="$2"; shift 2 ;;
    --sim) sim="$2"; shift 2 ;;
    --examples) examples="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --boot-tool) boot_tool="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ -f "$exe" ] || skip "no Windows build at $exe (scripts/test.sh builds it into build/windows)"
command -v wine >/dev/null 2>&1 || skip "wine is not installed (scripts/deps.sh installs it)"
command -v wineserver >/dev/null 2>&1 || skip "wineserver is not installed"
command -v python3 >/dev/null 2>&1 || { echo "python3 is needed to compare the outputs" >&2; exit 1; }

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine must not see a display or the user's own prefix settings.
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$work"
mkdir -p "$work/dev" "$work/linux" "$work/windows" "$work/home"
cp "$linux" "$work/linux/firmcaster"
cp "$exe" "$work/windows/Firmcaster.exe"
windows_boot_tool="$(dirname "$exe")/boot-tool/Loadsmith.exe"
[ -z "$boot_tool" ] || cp "$boot_tool" "$work/linux/Loadsmith"
[ ! -f "$windows_boot_tool" ] || cp "$windows_boot_tool" "$work/windows/Loadsmith.exe"

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=""
  fi
}
cleanup() {
  stop_sim
  wineserver -k >/dev/null 2>&1
}
trap cleanup EXIT

# The prefix is made once (about 11 s) and kept under build/.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >"$work/wineboot.log" 2>&1
  wineserver -w
fi
# Our own wineserver, so that its noise when a pty goes away lands in a file.
wineserver -k >/dev/null 2>&1
wineserver -p >"$work/wineserver.log" 2>&1
wine cmd /c exit 0 </dev/null >"$work/warmup.log" 2>&1

# Starts the virtual unit with the bus on $work/dev/com5; it writes its units' state to
# $work/$2.state when it stops.
start_sim() {
  stop_sim
  rm -f "$work/dev/com5"
  "$sim" --bus "$1" --link "$work/dev/com5" --state "$work/$2.state" --verbose >"$work/sim-$2.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 200); do
    [ -L "$work/dev/com5" ] && return 0
    sleep 0.05
  done
  echo "the virtual unit did not start: $(cat "$work/sim-$2.log")" >&2
  return 1
}

# COM5 and nothing else: the prefix maps COM1 to /dev/ttyS0 on its own, which the Linux
# run does not see.
map_com5() {
  rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
  ln -sfn "$(readlink "$work/dev/com5")" "$WINEPREFIX/dosdevices/com5"
}

compare() {
  python3 - "$1" "$2" <<'EOF'
import sys

def without_log_line(path):
    lines = open(path, "rb").read().split(b"\n")
    kept, skipping = [], False
    for line in lines:
        if line.startswith(b"   LogFile         : "):
            skipping = True
            continue
        # A long log name goes on over lines indented under the value.
        if skipping and line.startswith(b" " * 21) and not line.startswith(b" " * 22):
            continue
        skipping = False
        kept.append(line)
    return b"\n".join(kept)

import re

def without_folders(text):
    # Extracted log files are named with the program's own folder.
    return re.sub(rb'Saving to "[^"\r\n]*[\\/]TolvenorLogFiles[\\/]', b'Saving to "TolvenorLogFiles/', text)

linux = without_folders(without_log_line(sys.argv[1]))
windows = without_folders(without_log_line(sys.argv[2]))
if linux == windows:
    sys.exit(0)
import difflib
for line in difflib.unified_diff(linux.decode("latin-1").split("\n"),
                                 windows.decode("latin-1").split("\n"),
                                 "linux", "windows", lineterm=""):
    print(line.replace("\r", "\\r"))
sys.exit(1)
EOF
}

here="$(cd "$(dirname "$0")" && pwd)"
validator="$here/../e2e/validate_report.py"
schema="$here/../../docs/report.schema.json"

# The two reports, valid and the same apart from what differs by nature between two runs on
# two systems: the times, the build, the folders of paths, the transfers' milliseconds and
# what follows from them.
compare_reports() {
  python3 "$validator" "$schema" "$1" "$2" || return 1
  python3 - "$1" "$2" <<'EOF'
import json, sys

def comparable(path):
    report = json.load(open(path, encoding="utf-8"))
    for key in ("startedAt", "endedAt", "durationMs"):
        report.pop(key)
    report["program"].pop("build")
    for log in report["logFiles"]:
        log["name"] = log["name"].replace("\\", "/").rsplit("/", 1)[-1]
    for unit in report["units"]:
        for transfer in unit["transfers"]:
            for key in ("milliseconds", "bytesPerSecond", "fractionOfLine"):
                transfer.pop(key)
    return report

linux, windows = comparable(sys.argv[1]), comparable(sys.argv[2])
if linux == windows:
    sys.exit(0)
import difflib
for line in difflib.unified_diff(json.dumps(linux, indent=2).split("\n"),
                                 json.dumps(windows, indent=2).split("\n"),
                                 "linux", "windows", lineterm=""):
    print(line)
sys.exit(1)
EOF
}

passed=0
failed=0
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}

# bus file, expected exit code, a line the report must hold, options (default -i -y), a
# line the units' state must hold afterwards (the updates; the states of the two runs must
# then be the same), and for a production station "product code,serial number,record,boot
# tool exit code": the parameter file station.ini is written and named on the command line
scenarios=(
  "ta1-remotes.bus|0|Tolvenor Unit(s) found: 7 12"
  "blank.bus|1|Fatal Error: Cannot update this unit (blank mcu)"
  "dx90.bus|0|   Software        : v3.07"
  "da2-logs.bus|0|      5  Packing line display|-x -y"
  "ta1-605.bus|0|Success: all operations are complete|-f -y|unit 0 software 6.11r04"
  "da1-old.bus|0|Success: all operations are complete|-f -y|unit 0 boot_release 23"
  "vcom.bus|0|-- vcom port detected, using update files|-f -y|unit 0 software 6.11r04"
  "vcom-nofiles.bus|1|Fatal Error: The unit does not support Update files|-f -y|unit 0 software 6.06r01"
  "tx-strings.bus|1|unable to update the software in old H8 units|-f -y|unit 0 software 6.10r02"
  "da2-bus.bus|0|Tolvenor Unit: 9 updated|-y|unit 2 software 6.11r04"
  "da2-refused.bus|3|Complete: some units could not be updated|-y|unit 0 software 6.11r04"
  "da2-bus.bus|1|Do you wish to update the software in these Tolvenor units? (y/n)|-s|unit 0 software 6.05r01"
  "jig-proxy.bus|0|Tolvenor Unit: 60 updated|-y|unit 1 software 6.11r04"
  "ta1-605.bus|0|Success: all operations are complete|-y|unit 0 manufacturing main 000188FD04D253746174696F6E2035207265636F7264000000000000000000000000000000006767|51,100605,000188FD04D253746174696F6E2035207265636F7264000000000000000000000000000000006767,"
  "ta1-blank.bus|0|Success: all operations are complete|-y|unit 0 serial 100777|51,100777,000189A904D253746174696F6E2035207265636F7264000000000000000000000000000000007383,"
  "ta1-blank.bus|3|Loadsmith returned an error: 3|-y|unit 0 mode blank|51,100777,000189A904D253746174696F6E2035207265636F7264000000000000000000000000000000007383,3"
)

count=0
for scenario in "${scenarios[@]}"; do
  IFS='|' read -r bus expected_rc expected_text options expected_state station <<<"$scenario"
  [ -n "$options" ] || options="-i -y"
  # A bus may serve several scenarios: each gets files of its own.
  count=$((count + 1))
  name="$count-${bus%.bus}"
  tool_exit=""
  rm -f "$work/linux/station.ini" "$work/windows/station.ini"
  if [ -n "$station" ]; then
    IFS=',' read -r code serial record tool_exit <<<"$station"
    name="$name-station${tool_exit:+-tool$tool_exit}"
    for side in linux:./Loadsmith windows:Loadsmith.exe; do
      printf 'Firmforge=1\r\nProgram=1\r\nBasicProductCode=%s\r\nSerialNo=%s\r\nManufacturingFields=%s\r\nLoadsmithEXE=%s\r\n' \
        "$code" "$serial" "$record" "${side#*:}" >"$work/${side%%:*}/station.ini"
    done
    options="$options station.ini"
  fi
  echo "--- $name ($options)"
  rm -rf "$work/linux/TolvenorLogFiles" "$work/windows/TolvenorLogFiles"

  # Linux: the unit is COM5 in the device folder, the registry value a file of its own.
  start_sim "$examples/$bus" "$name-linux" || { fail "$name: virtual unit"; continue; }
  (cd "$work/linux" && env -i PATH=/usr/bin:/bin HOME="$work/home" \
     XDG_CONFIG_HOME="$work/linux-config-$name" TOLVENORDEVDIR="$work/dev" \
     TOLVENORSAMPLEDATA=1 LOADSMITH_STANDIN_EXIT="$tool_exit" \
     TOLVENORREPORT="$work/$name.linux.json" timeout 120 ./firmcaster $options \
     </dev/null >"$work/$name.linux.out" 2>"$work/$name.linux.err")
  linux_rc=$?

  # Windows under Wine: a fresh virtual unit, COM5 mapped to it, no recorded port.
  start_sim "$examples/$bus" "$name-windows" || { fail "$name: virtual unit"; continue; }
  map_com5
  wine reg delete 'HKCU\Software\Orvanex\Tolvenor' /f </dev/null >"$work/$name.reg-delete.log" 2>&1
  (cd "$work/windows" && TOLVENORSAMPLEDATA=1 LOADSMITH_STANDIN_EXIT="$tool_exit" \
     TOLVENORREPORT="Z:$work/$name.windows.json" timeout 300 wine ./Firmcaster.exe $options \
     </dev/null >"$work/$name.windows.out" 2>"$work/$name.windows.err")
  windows_rc=$?
  wine reg query 'HKCU\Software\Orvanex\Tolvenor' /v CommPort </dev/null \
    >"$work/$name.reg-query.log" 2>&1
  stop_sim

  ok=1
  if [ "$linux_rc" != "$expected_rc" ]; then
    fail "$name: the Linux program ended with $linux_rc, not $expected_rc"; ok=0
  fi
  if [ "$windows_rc" != "$expected_rc" ]; then
    fail "$name: the Windows program ended with $windows_rc, not $expected_rc"; ok=0
  fi
  if ! grep -qF -- "$expected_text" "$work/$name.linux.out"; then
    fail "$name: the Linux output lacks '$expected_text'"; ok=0
  fi
  if ! compare "$work/$name.linux.out" "$work/$name.windows.out"; then
    fail "$name: the Windows console output differs from the Linux one"; ok=0
  fi
  if ! compare_reports "$work/$name.linux.json" "$work/$name.windows.json"; then
    fail "$name: the Windows run report differs from the Linux one"; ok=0
  fi
  if [ -n "$expected_state" ]; then
    if ! grep -qxF -- "$expected_state" "$work/$name-linux.state"; then
      fail "$name: after the Linux run the units' state lacks '$expected_state'"; ok=0
    fi
    if ! diff "$work/$name-linux.state" "$work/$name-windows.state" >"$work/$name.state.diff"; then
      fail "$name: the units' state after the Windows run differs: $(cat "$work/$name.state.diff")"
      ok=0
    fi
  fi
  if [ -d "$work/linux/TolvenorLogFiles" ] || [ -d "$work/windows/TolvenorLogFiles" ]; then
    if [ -z "$(ls -A "$work/linux/TolvenorLogFiles" 2>/dev/null)" ]; then
      fail "$name: the Linux program extracted no log files"; ok=0
    elif ! diff -r "$work/linux/TolvenorLogFiles" "$work/windows/TolvenorLogFiles" \
        >"$work/$name.logs.diff" 2>&1; then
      fail "$name: the extracted log files differ: $(cat "$work/$name.logs.diff")"; ok=0
    fi
  fi
  if ! grep -q 'CommPort.*REG_SZ.*5' "$work/$name.reg-query.log"; then
    fail "$name: the Windows program did not record COM5: $(tr -d '\r' <"$work/$name.reg-query.log")"
    ok=0
  fi
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    echo "Linux output:"; tr -d '\r' <"$work/$name.linux.out"; echo
    echo "Windows output:"; tr -d '\r' <"$work/$name.windows.out"; echo
  fi
done

# The end of a scenario that stops a run and then completes the job with the next run.
report_stop_and_next_run() {  # <name> <1 when every check held>
  if [ "$2" = 1 ]; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    echo "Stopped run:"; tr -d '\r' <"$work/$1.stopped.out"; echo
    echo "Next run:"; tr -d '\r' <"$work/$1.again.out" 2>/dev/null; echo
  fi
}

# Ctrl-C under Wine: the Windows program is stopped while it downloads the flash programmer
# (the unit holds its answer back once, for 3 s) by SIGINT to the wine process, which Wine
# hands to the console control handler. The run must say "-- stopped" and end with exit
# code 1, its run log closed with its last line whole and its port lock file gone; the unit
# is left in its boot loader, where the next run of the Windows program finds it and
# completes the update.
name="ctrl-c-ta1-605"
echo "--- $name (-f -y, stopped in the programmer download)"
{ cat "$examples/ta1-605.bus"; echo "fault = silence on 0x24 times 1 value 3000"; } \
  >"$work/$name.bus"
rm -rf "$work/locks" "$work/windows/LogFiles"
mkdir -p "$work/locks"
ok=1
if start_sim "$work/$name.bus" "$name"; then
  map_com5
  cd "$work/windows"
  TOLVENORSAMPLEDATA=1 TOLVENORLOCKDIR="Z:$work/locks/" \
    TOLVENORREPORT="Z:$work/$name.stopped.json" wine ./Firmcaster.exe -f -y \
    </dev/null >"$work/$name.stopped.out" 2>"$work/$name.stopped.err" &
  wine_pid=$!
  cd - >/dev/null
  for _ in $(seq 1 600); do
    grep -qF "Downloading programmer..." "$work/$name.stopped.out" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  kill -INT "$wine_pid"
  stopped_rc=""
  for _ in $(seq 1 100); do
    if ! kill -0 "$wine_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if kill -0 "$wine_pid" 2>/dev/null; then
    fail "$name: the Windows program did not end within 10 s of Ctrl-C"; ok=0
    kill -KILL "$wine_pid" 2>/dev/null
  fi
  wait "$wine_pid"; stopped_rc=$?
  [ "$stopped_rc" = 1 ] || { fail "$name: the stopped run ended with $stopped_rc, not 1"; ok=0; }
  grep -qF -- "-- stopped" "$work/$name.stopped.out" || { fail "$name: no '-- stopped'"; ok=0; }
  grep -qF "Downloading programmer..." "$work/$name.stopped.out" ||
    { fail "$name: the run never reached the programmer download"; ok=0; }
  log=$(ls -t "$work/windows/LogFiles"/*.log 2>/dev/null | head -1)
  if [ -z "$log" ]; then
    fail "$name: no run log"; ok=0
  else
    grep -qa -- "-- stopped" "$log" || { fail "$name: the run log lacks '-- stopped'"; ok=0; }
    [ "$(tail -c 2 "$log" | od -An -c | tr -d ' ')" = '\r\n' ] ||
      { fail "$name: the run log's last line is not whole"; ok=0; }
  fi
  [ -z "$(ls -A "$work/locks")" ] || { fail "$name: a port lock file is left"; ok=0; }
  # The stopped run's report is whole and says so.
  if ! python3 "$validator" "$schema" "$work/$name.stopped.json" ||
     ! python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["result"]; sys.exit(r != {"exitCode": 1, "outcome": "stopped", "message": None})' \
       "$work/$name.stopped.json"; then
    fail "$name: the stopped run's report is not a whole report of a stop"; ok=0
  fi

  # The unit's held-back answer (3 s from the download's first block) is over by then.
  sleep 3
  (cd "$work/windows" && TOLVENORSAMPLEDATA=1 timeout 300 wine ./Firmcaster.exe -f -y \
     </dev/null >"$work/$name.again.out" 2>"$work/$name.again.err")
  again_rc=$?
  stop_sim
  [ "$again_rc" = 0 ] || { fail "$name: the next run ended with $again_rc, not 0"; ok=0; }
  grep -qxF "unit 0 software 6.11r04" "$work/$name.state" ||
    { fail "$name: the next run did not complete the update"; ok=0; }
else
  fail "$name: virtual unit"; ok=0
fi
report_stop_and_next_run "$name" "$ok"

# A stop while the boot tool runs: a production station's Windows program on the blank-chip
# path (COM5 -l) and on a pre-production board (-g, with its temporary programmer file),
# the stand-in tool a wrapper whose worker holds the port and both ignoring Ctrl-C, so that
# only the job the program runs the tool in can end them. Under Wine the host's process
# table does not show plainly which Windows processes are left: each copy of the tool
# appends its process ID to a heartbeat file every 100 ms while it waits. SIGINT to the wine
# process reaches the program as Ctrl-C (as above). The run must end within 5 s with
# "-- stopped" and exit code 1, the heartbeat must stop, no Firmcatser*.tmp and no lock file
# may be left, and the unit must hold exactly what it held before; a run without the fault
# on a unit as it was then completes the job.
temporary_files() {  # prints the programmer files left anywhere the runs can write
  find "$WINEPREFIX/drive_c" "$work" -name 'Firmcatser*.tmp' 2>/dev/null
}
# The tool is given a temporary programmer file to write (-g) or not; the stop leaves the
# unit blank, or in its boot loader where the program had restarted it for the programmer.
stop_during_boot_tool() {  # <name> <bus> <serial number> <record> <file: yes|no> <mode left>
  local name=$1 bus=$2 serial=$3 record=$4 temporary=$5 left=$6 ok=1
  echo "--- $name (-y station.ini, stopped while the boot tool's worker runs)"
  local heartbeat="$work/$name.heartbeat"
  rm -rf "$work/locks" "$heartbeat"
  mkdir -p "$work/locks"
  temporary_files | xargs -r rm -f
  printf 'Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=%s\r\nManufacturingFields=%s\r\nLoadsmithEXE=Loadsmith.exe\r\n' \
    "$serial" "$record" >"$work/windows/station.ini"
  # What the unit holds before any run.
  if ! start_sim "$bus" "$name.before"; then fail "$name: virtual unit"; return; fi
  stop_sim
  if ! start_sim "$bus" "$name.stopped"; then fail "$name: virtual unit"; return; fi
  map_com5
  (cd "$work/windows" && exec env TOLVENORSAMPLEDATA=1 TOLVENORLOCKDIR="Z:$work/locks/" \
     LOADSMITH_STANDIN_MODE=worker LOADSMITH_STANDIN_HEARTBEAT="Z:$heartbeat" \
     wine ./Firmcaster.exe -y station.ini \
     </dev/null >"$work/$name.stopped.out" 2>"$work/$name.stopped.err") &
  local wine_pid=$!
  # The tool and its worker both beat.
  for _ in $(seq 1 600); do
    [ "$(sort -u "$heartbeat" 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.1
  done
  if [ "$(sort -u "$heartbeat" 2>/dev/null | wc -l)" -lt 2 ]; then
    fail "$name: the boot tool and its worker never ran"; ok=0
  fi
  if [ "$temporary" = yes ] && [ -z "$(temporary_files)" ]; then
    fail "$name: no temporary programmer file while the tool runs"; ok=0
  fi
  local started
  started=$(date +%s%N)
  kill -INT "$wine_pid"
  for _ in $(seq 1 150); do
    kill -0 "$wine_pid" 2>/dev/null || break
    sleep 0.1
  done
  local took=$((($(date +%s%N) - started) / 1000000))
  if kill -0 "$wine_pid" 2>/dev/null; then
    fail "$name: the Windows program did not end within 15 s of Ctrl-C"; ok=0
    kill -KILL "$wine_pid" 2>/dev/null
  elif [ "$took" -gt 5000 ]; then
    fail "$name: the Windows program took $took ms to end after Ctrl-C"; ok=0
  fi
  wait "$wine_pid"
  local stopped_rc=$?
  local beats
  beats=$(wc -c <"$heartbeat" 2>/dev/null)
  sleep 1
  [ "$(wc -c <"$heartbeat" 2>/dev/null)" = "$beats" ] ||
    { fail "$name: a copy of the boot tool still runs after the program ended"; ok=0; }
  [ "$stopped_rc" = 1 ] || { fail "$name: the stopped run ended with $stopped_rc, not 1"; ok=0; }
  grep -qF -- "-- stopped" "$work/$name.stopped.out" || { fail "$name: no '-- stopped'"; ok=0; }
  local leftover
  leftover=$(temporary_files)
  [ -z "$leftover" ] || { fail "$name: temporary files left: $leftover"; ok=0; }
  [ -z "$(ls -A "$work/locks")" ] || { fail "$name: a port lock file is left"; ok=0; }
  stop_sim
  grep -qxF "unit 0 mode $left" "$work/$name.stopped.state" ||
    { fail "$name: the stop did not leave the unit's mode $left"; ok=0; }
  diff <(grep -v '^unit 0 mode ' "$work/$name.before.state") \
    <(grep -v '^unit 0 mode ' "$work/$name.stopped.state") >"$work/$name.state.diff" ||
    { fail "$name: the stop changed the unit: $(cat "$work/$name.state.diff")"; ok=0; }

  # The next run gets the unit as the stop left it: the bus in that mode, which must give
  # the same state.
  sed -e '/^mode = /d' -e "s/^\[unit\]\$/[unit]\nmode = $left/" "$bus" >"$work/$name.left.bus"
  if start_sim "$work/$name.left.bus" "$name.left"; then
    stop_sim
    diff "$work/$name.stopped.state" "$work/$name.left.state" >/dev/null ||
      { fail "$name: the virtual unit cannot be restarted as the stop left it"; ok=0; }
  fi
  if start_sim "$work/$name.left.bus" "$name.again"; then
    map_com5
    (cd "$work/windows" && TOLVENORSAMPLEDATA=1 TOLVENORLOCKDIR="Z:$work/locks/" \
       timeout 300 wine ./Firmcaster.exe -y station.ini \
       </dev/null >"$work/$name.again.out" 2>"$work/$name.again.err")
    local again_rc=$?
    stop_sim
    [ "$again_rc" = 0 ] || { fail "$name: the next run ended with $again_rc, not 0"; ok=0; }
    grep -qxF "unit 0 serial $serial" "$work/$name.again.state" &&
      grep -qxF "unit 0 software 6.11r04" "$work/$name.again.state" ||
      { fail "$name: the next run did not complete the job"; ok=0; }
  else
    fail "$name: virtual unit"; ok=0
  fi
  [ -z "$(temporary_files)" ] || { fail "$name: the next run left a temporary file"; ok=0; }
  report_stop_and_next_run "$name" "$ok"
}
stop_during_boot_tool "stop-in-tool-blank" "$examples/ta1-blank.bus" 100777 \
  000189A904D253746174696F6E2035207265636F7264000000000000000000000000000000007383 no blank
sed -e 's/^boot_release = 23/boot_release = 21/' -e 's/^boot_flags = 0x02/boot_flags = 0x82/' \
  "$examples/ta1-605.bus" >"$work/ta1-605-preproduction.bus"
stop_during_boot_tool "stop-in-tool-preproduction" "$work/ta1-605-preproduction.bus" 100605 \
  000188FD04D253746174696F6E2035207265636F7264000000000000000000000000000000006767 yes boot

echo "wine: $passed passed, $failed failed"
[ "$failed" = 0 ]

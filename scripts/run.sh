#!/usr/bin/env bash
# Builds firmcaster and the virtual unit (the Release build of scripts/test.sh, in the same
# folder), starts the virtual unit with an example bus as COM1 of a scratch device folder,
# and runs the program against it.
#
# Without arguments it runs the program's main job, the field update, on the example bus
# sim/examples/da2-bus.bus (a DA2 display with a TA1 transmitter and an RA1 remote I/O unit
# on its own bus, all at software 6.05): the interrogation firmcaster -i -y shows the units'
# software, firmcaster -y updates every unit on the bus and restarts them, and a second
# interrogation shows them at 6.11r04.
#
#   bash scripts/run.sh [BUS-FILE [FIRMCASTER-OPTIONS...]]
#
# With a bus file and options, one run of the program with those options (-i -y when none
# are given), e.g. bash scripts/run.sh sim/examples/dx90.bus -i -y -d
#
# Each run writes its run report (JSON) to build/run-reports/run-<n>.json, named after it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --run
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIRMCASTER_WERROR=ON >/dev/null
cmake --build build/linux -j "$(nproc)" --target firmcaster_exe tolvenor-sim loadsmith-standin

runs=()
if [ $# -eq 0 ]; then
  bus=sim/examples/da2-bus.bus
  runs=("-i -y" "-y" "-i -y")
else
  bus="$1"
  shift
  options=("$@")
  [ ${#options[@]} -gt 0 ] || options=(-i -y)
  runs=("${options[*]}")
fi

work="$(mktemp -d /tmp/firmcaster-run-XXXXXX)"
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/dev"
build/linux/bin/tolvenor-sim --bus "$bus" --link "$work/dev/com1" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -L "$work/dev/com1" ] && break
  sleep 0.05
done
[ -L "$work/dev/com1" ] || { cat "$work/sim.log"; exit 1; }

echo "virtual unit: $bus on COM1 ($work/dev/com1 -> $(readlink "$work/dev/com1"))"
reports="$PWD/build/run-reports"
rm -rf "$reports"
mkdir -p "$reports"
code=0
first=1
n=0
for run in "${runs[@]}"; do
  # Units restarted by the run before are given the time to come back: they apply their
  # update files first (the display's software file alone takes a second and a half).
  [ "$first" = 1 ] || { echo; sleep 5; }
  first=0
  echo "\$ firmcaster $run"
  n=$((n + 1))
  report="$reports/run-$n.json"
  set +e
  # COM ports come from the scratch folder; the recorded port goes to a scratch settings
  # folder; the program may write its sample data into the virtual unit.
  # shellcheck disable=SC2086
  TOLVENORDEVDIR="$work/dev" XDG_CONFIG_HOME="$work/config" TOLVENORSAMPLEDATA=1 \
    TOLVENORREPORT="$report" build/linux/bin/firmcaster $run </dev/null
  code=$?
  set -e
  echo
  echo "(exit code $code)"
  echo "run report: ${report#"$PWD/"}"
  [ "$code" = 0 ] || break
done
exit $code

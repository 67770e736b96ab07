#!/usr/bin/env bash
# Builds firmcaster and the virtual unit (the Release build of scripts/test.sh, in the same
# folder), starts the virtual unit with an example bus (a TA1
# transmitter with two remote units on its own bus) as COM1 of a scratch device folder, and
# runs the interrogation against it: firmcaster -i -y.
#
#   bash scripts/run.sh [BUS-FILE [FIRMCASTER-OPTIONS...]]
#
# e.g. bash scripts/run.sh sim/examples/dx90.bus -i -y -d
set -euo pipefail
cd "$(dirname "$0")/.."
FIRMCASTER_NO_WINDOWS=1 bash scripts/deps.sh
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIRMCASTER_WERROR=ON >/dev/null
cmake --build build/linux -j "$(nproc)" --target firmcaster_exe tolvenor-sim loadsmith-standin

bus="${1:-sim/examples/ta1-remotes.bus}"
shift || true
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(-i -y)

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
echo "\$ firmcaster ${options[*]}"
set +e
# COM ports come from the scratch folder; the recorded port goes to a scratch settings folder;
# the program may write its sample data into the virtual unit.
TOLVENORDEVDIR="$work/dev" XDG_CONFIG_HOME="$work/config" TOLVENORSAMPLEDATA=1 \
  build/linux/bin/firmcaster "${options[@]}"
code=$?
echo
echo "(exit code $code)"
exit $code

#!/usr/bin/env bash
# Builds firmcaster and runs its main job. Until the unit search is in place the program can
# only introduce itself: it prints its banner and usage text.
set -euo pipefail
cd "$(dirname "$0")/.."
FIRMCASTER_NO_WINE=1 bash scripts/deps.sh
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$(nproc)" --target firmcaster_exe
set +e
build/linux/bin/firmcaster -y -? 
echo "(exit code $?)"

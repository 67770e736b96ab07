#!/usr/bin/env bash
# Builds everything and runs every test: the Linux Release build (the one that ships), the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows program
# (mingw-w64), then the fuzz targets for a short run each. Warnings are errors in the gcc
# builds; the layer check runs among the tests. Ends with one line of what passed.
#
# Most of the time goes to end-to-end tests that wait in real time on the virtual unit's line
# (labels e2e, faults, integration): they run several to a core, the other tests one to a
# core. The Windows and sanitizer builds run at the lowest priority while the Linux tests
# wait, and the fuzz build while the sanitizer tests that use the processor run, so they take
# only processor time the tests leave idle. Under the sanitizers the waiting tests need about
# three times the processor time: they run fewer to a core, and with no build beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
waiting='^(e2e|faults|integration)$'
# At most 32 (24 under the sanitizers) at once: more tests starting together delay each
# other's start-up whatever the number of cores.
waiting_jobs=$((8 * jobs > 32 ? 32 : 8 * jobs))
waiting_jobs_sanitize=$((6 * jobs > 24 ? 24 : 6 * jobs))
mkdir -p build

# Runs ctest in a build folder and adds its count of passed tests to the stage's total.
declare -A passed=() skipped=()
run_ctest() {  # <stage> <build folder> <ctest options...>
  local stage=$1 dir=$2
  shift 2
  local log
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | tee "$log"
  local total skips
  total=$(sed -nE 's/^[0-9]+% tests passed, 0 tests failed out of ([0-9]+)$/\1/p' "$log")
  skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  rm -f "$log"
  passed[$stage]=$(( ${passed[$stage]:-0} + ${total:-0} - skips ))
  skipped[$stage]=$(( ${skipped[$stage]:-0} + skips ))
}

# A build of its own in the background at the lowest priority, its output in a log that is
# shown when it is waited for.
start_background() {  # <log> <command...>
  local log=$1
  shift
  (renice -n 19 -p "$BASHPID" >/dev/null && "$@") >"$log" 2>&1 &
  background=$!
}
wait_background() {  # <log>
  local status=0
  wait "$background" || status=$?
  cat "$1"
  return "$status"
}

cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIRMCASTER_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build/linux -j "$jobs"

# The Windows and sanitizer builds reuse the catalogue generator the Linux build made. Line
# tables are all a sanitizer report needs for its stack (function, file, line); full debug
# information would double the compile time of the sanitizer build.
gen="$PWD/build/linux/src/catalogue/catalogue-gen"
other_builds() {
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DFIRMCASTER_WERROR=ON \
    -DFIRMCASTER_CATALOGUE_GEN="$gen" >/dev/null
  cmake --build build/windows -j "$jobs"
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DFIRMCASTER_SANITIZE=ON -DFIRMCASTER_WERROR=ON -DBUILD_TESTING=ON \
    -DFIRMCASTER_CATALOGUE_GEN="$gen" >/dev/null
  cmake --build build/sanitize -j "$jobs"
}
start_background build/other-builds.log other_builds

run_ctest linux build/linux -j "$jobs" -LE "$waiting|^wine\$|^install\$"
run_ctest linux build/linux -j "$waiting_jobs" -L "$waiting"
wait_background build/other-builds.log
# The Windows program under Wine (its first run makes the Wine prefix), and the packages,
# the zip of the Windows program among them, once that build is whole.
run_ctest linux build/linux -j 2 -L '^(wine|install)$'

# The fuzz targets: a clang build of their own with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; each target runs a fixed number of times from its seeds (the
# long campaign is scripts/fuzz.sh). Clang's warnings are shown, not made errors: the
# compiler of record is gcc.
fuzz_build() {
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    -DFIRMCASTER_FUZZ=ON -DFIRMCASTER_CATALOGUE_GEN="$gen" >/dev/null
  cmake --build build/fuzz -j "$jobs"
}
start_background build/fuzz-build.log fuzz_build

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
run_ctest sanitize build/sanitize -j "$jobs" -LE "$waiting|^wine\$"
wait_background build/fuzz-build.log
run_ctest sanitize build/sanitize -j "$waiting_jobs_sanitize" -L "$waiting"
unset ASAN_OPTIONS UBSAN_OPTIONS

run_ctest fuzz build/fuzz -j "$jobs" -L fuzz

skips=$(( ${skipped[linux]} + ${skipped[sanitize]} + ${skipped[fuzz]} ))
echo "test.sh: ${passed[linux]} + ${passed[sanitize]} + ${passed[fuzz]} tests passed" \
  "(Linux + sanitizers + fuzz)$([ "$skips" = 0 ] || echo ", $skips skipped")"

#!/usr/bin/env bash
# Builds everything and runs every test: the Linux Release build (the one that ships), the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows program
# (mingw-w64), then the fuzz targets for a short run each. Warnings are errors in the gcc
# builds; the layer check runs among the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIRMCASTER_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build/linux -j "$jobs"

# The Windows and sanitizer builds reuse the catalogue generator the Linux build made.
gen="$PWD/build/linux/src/catalogue/catalogue-gen"
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DFIRMCASTER_WERROR=ON \
  -DFIRMCASTER_CATALOGUE_GEN="$gen" >/dev/null
cmake --build build/windows -j "$jobs"

(cd build/linux && ctest --output-on-failure -j "$jobs")

# Line tables are all a sanitizer report needs for its stack (function, file, line); full
# debug information would double the compile time of this build.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DFIRMCASTER_SANITIZE=ON -DFIRMCASTER_WERROR=ON -DBUILD_TESTING=ON -DFIRMCASTER_CATALOGUE_GEN="$gen" >/dev/null
cmake --build build/sanitize -j "$jobs"
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE wine)

# The fuzz targets: a clang build of their own with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; each target runs a fixed number of times from its seeds (the
# long campaign is scripts/fuzz.sh). Clang's warnings are shown, not made errors: the
# compiler of record is gcc.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DFIRMCASTER_FUZZ=ON -DFIRMCASTER_CATALOGUE_GEN="$gen" >/dev/null
cmake --build build/fuzz -j "$jobs"
(cd build/fuzz && ctest --output-on-failure -j "$jobs" -L fuzz)

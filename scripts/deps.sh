#!/usr/bin/env bash
# Installs what is missing on a Debian machine, with apt-get.
#
#   bash scripts/deps.sh          everything the build and the tests use
#   bash scripts/deps.sh --run    only what the program and the virtual unit need
#
# As root it installs; otherwise through sudo, and without sudo it names the packages and
# the command that installs them, and fails.
set -euo pipefail
mode=all
case "${1:-}" in
  "") ;;
  --run) mode=run ;;
  *) echo "usage: bash scripts/deps.sh [--run]" >&2; exit 2 ;;
esac

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
if [ "$mode" = all ]; then
  # GoogleTest and GoogleMock are two packages on Debian 12.
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  command -v python3 >/dev/null || need+=(python3)
  # The tests read the run reports with nlohmann/json and check them against their schema
  # with python3-jsonschema.
  [ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
  python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
  if [ "${FIRMCASTER_NO_WINDOWS:-0}" != 1 ]; then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
    if [ "${FIRMCASTER_NO_WINE:-0}" != 1 ]; then
      command -v wine >/dev/null || need+=(wine wine64)
    fi
  fi
  # The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
  if [ "${FIRMCASTER_NO_FUZZ:-0}" != 1 ]; then
    command -v clang++ >/dev/null || need+=(clang)
    compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
      need+=(libclang-rt-14-dev)
  fi
fi
[ ${#need[@]} -gt 0 ] || exit 0

install_line="apt-get install --no-install-recommends ${need[*]}"
if ! command -v apt-get >/dev/null; then
  echo "Missing: ${need[*]} (Debian package names; this machine has no apt-get:" \
    "install their equivalents, then run this again)" >&2
  exit 1
fi
SUDO=()
if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing packages: ${need[*]}" >&2
    echo "Install them as root, then run this again:  $install_line" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "Installing: ${need[*]}"
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"

#!/usr/bin/env bash
# Runs one fuzz target a fixed number of times from its seeds, in a fresh work folder:
#   run-target.sh <fuzzer> <runs> <work folder> [seed folders...]
# New inputs go into <work>/corpus, a crash, leak or hang into <work>/artifacts (and the run
# fails). Seed folders that do not exist are left out.
set -euo pipefail
fuzzer=$1 runs=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
seeds=()
for folder in "$@"; do
  [ -d "$folder" ] && seeds+=("$folder")
done
exec "$fuzzer" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}"

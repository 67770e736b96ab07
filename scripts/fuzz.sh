#!/usr/bin/env bash
# The long fuzz campaign: builds the fuzz targets (clang, build/fuzz) and runs each for RUNS
# executions (default ten million), several targets at once on PARALLEL cores (default 6);
# the slower targets are split over several processes that share one corpus. Each target
# keeps its corpus in build/fuzz/campaign/<target>/corpus, so a second campaign goes on
# from where the first stopped; crashes, leaks and hangs land in
# build/fuzz/campaign/<target>/artifacts. Prints a table of the figures per target (also
# written to build/fuzz/campaign/summary.md).
#
#   bash scripts/fuzz.sh [RUNS] [PARALLEL] [TARGET...]
#   bash scripts/fuzz.sh --summary
#
# With targets named, only those run (the table still shows every target that has run);
# --summary prints the table of the campaign so far and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz=$PWD/build/fuzz/fuzz
out=$PWD/build/fuzz/campaign

summary() {
  {
    echo "| target | executions | seconds | exec/s | coverage (edges) | features | corpus | crashes |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    for seeds in "$fuzz"/targets/*.seeds; do
      target=$(basename "$seeds" .seeds)
      compgen -G "$out/$target/log.*" >/dev/null || continue
      # A process's seconds: its executions over its average rate (the final stats of a
      # process stopped with SIGINT carry both too).
      awk -v target="$target" \
        -v crashes="$(find "$out/$target/artifacts" -type f | wc -l)" \
        -v corpus="$(find "$out/$target/corpus" -type f | wc -l)" '
        /^stat::number_of_executed_units:/ { units = $2; execs += $2 }
        /^stat::average_exec_per_sec:/ {
          if ($2 > 0) { t = units / $2; cpu += t; if (t > secs) secs = t }
        }
        /(DONE|NEW|REDUCE|pulse|INITED) +cov: / {
          for (i = 1; i <= NF; i++) {
            if ($i == "cov:" && $(i + 1) > cov) cov = $(i + 1)
            if ($i == "ft:" && $(i + 1) > ft) ft = $(i + 1)
          }
        }
        END {
          rate = cpu > 0 ? int(execs / cpu) : 0
          secs = int(secs + 0.5)
          printf "| %s | %d | %d | %d | %d | %d | %d | %d |\n", target, execs, secs, rate, cov, ft, corpus, crashes
        }' "$out/$target"/log.*
    done
  } | tee "$out/summary.md"
  echo "(seconds: the longest process of the target; exec/s: per process, executions over the"
  echo " summed seconds of the target's processes)"
  if find "$out" -path '*/artifacts/*' -type f | grep -q .; then
    echo "Findings:"
    find "$out" -path '*/artifacts/*' -type f
    return 1
  fi
}

if [ "${1:-}" = --summary ]; then
  summary
  exit
fi
runs=${1:-10000000}
parallel=${2:-6}
shift $(( $# < 2 ? $# : 2 ))
only=("$@")
FIRMCASTER_NO_WINDOWS=1 bash scripts/deps.sh

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DFIRMCASTER_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$(( parallel < 4 ? parallel : 4 ))"

mkdir -p "$out"
# The slowest targets first, so that the campaign ends about when its longest process does.
targets=(fuzz_remote_files fuzz_packet_engine fuzz_parameter_file fuzz_rpc)
for seeds in "$fuzz"/targets/*.seeds; do
  target=$(basename "$seeds" .seeds)
  [[ " ${targets[*]} " == *" $target "* ]] || targets+=("$target")
done
units=()
for target in "${targets[@]}"; do
  [ -f "$fuzz/targets/$target.seeds" ] || continue
  [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $target "* ]] || continue
  case $target in
    fuzz_remote_files | fuzz_packet_engine) parts=4 ;;
    fuzz_parameter_file | fuzz_rpc) parts=2 ;;
    *) parts=1 ;;
  esac
  mkdir -p "$out/$target/corpus" "$out/$target/artifacts"
  rm -f "$out/$target"/log.*
  for ((part = 1; part <= parts; part++)); do
    units+=("$target $part $(( (runs + parts - 1) / parts ))")
  done
done

run_unit() {
  local target=$1 part=$2 count=$3
  local seeds=()
  while read -r folder; do
    [ -n "$folder" ] && [ -d "$folder" ] && seeds+=("$folder")
  done < "$fuzz/targets/$target.seeds"
  "$fuzz/bin/$target" -runs="$count" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$target/artifacts/" "$out/$target/corpus" "${seeds[@]}" \
    > "$out/$target/log.$part" 2>&1 || true
}
export -f run_unit
export fuzz out
echo "Fuzzing ${#units[@]} processes, $parallel at a time, $runs executions per target"
printf '%s\n' "${units[@]}" | xargs -P "$parallel" -L 1 bash -c 'run_unit $0 $1 $2'

summary

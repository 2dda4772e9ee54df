#!/bin/bash
# Instructions per virtual second that each sim_bench workload spends in its run loop (boot and
# device opening left out), counted by valgrind's callgrind: the same figure on every run, where
# wall-clock ratios on a shared machine swing by a factor of two.
#
#   bench/instructions.sh [BUILD_DIR] [SCALE] [FILTER...]
#
# SCALE divides every workload's length (OXAL_BENCH_SCALE; default 20). FILTERs are sim_bench
# benchmark filters; the default is every workload in both modes.
set -euo pipefail
build=${1:-build}
scale=${2:-20}
shift $(($# > 2 ? 2 : $#))
filters=("$@")
if [ ${#filters[@]} -eq 0 ]; then
  for mode in 0 1; do
    filters+=("FullDuplex38400/enhanced:$mode" "SysEx64KSent/baud:300/enhanced:$mode"
      "SysEx64KSent/baud:38400/enhanced:$mode" "SysEx64KSent/baud:115200/enhanced:$mode"
      "ReceiveSysEx1MB/enhanced:$mode" "ReceiveNotes1MB/enhanced:$mode"
      "PlayRealMusic10Minutes/enhanced:$mode" "PlayDenseFiveMinutes/enhanced:$mode")
  done
fi
command -v valgrind >/dev/null || { echo "instructions.sh: needs valgrind (apt install valgrind)" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-45s %14s %10s %12s\n' workload instructions virtual_s "M per vs"
for f in "${filters[@]}"; do
  text=$(OXAL_BENCH_SCALE=$scale valgrind --tool=callgrind --callgrind-out-file="$out" \
    --collect-atstart=no --toggle-collect='oxal::run::Session::playFrom*' \
    --toggle-collect='oxal::run::Session::feed*' "$build/bench/sim_bench" \
    --benchmark_filter="$f" 2>&1)
  ir=$(sed -n 's/.*I *refs: *//p' <<<"$text" | tr -d ,)
  vs=$(grep -o 'virtual_s=[0-9.]*k\?' <<<"$text" | head -1 | cut -d= -f2)
  [[ $vs == *k ]] && vs=$(awk -v v="${vs%k}" 'BEGIN { print v * 1000 }')
  awk -v f="$f" -v ir="$ir" -v vs="$vs" 'BEGIN { printf "%-45s %14d %10.3f %12.2f\n", f, ir, vs, ir / vs / 1e6 }'
done

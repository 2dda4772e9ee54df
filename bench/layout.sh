#!/bin/bash
# Writes bench/hot_functions.txt: the functions the simulator's run loops spend their time in,
# hottest first, as callgrind counts them over a few sim_bench workloads. The build links them
# side by side at the front of the program (see CMakeLists.txt), so that the code a simulated
# byte runs through shares few cache lines and pages; everything else keeps its place.
#
#   bench/layout.sh [BUILD_DIR]     (default build)
#
# Run it again after hot code has moved or been renamed: a name the list holds that the program
# no longer has is passed over, and a new function the list lacks stays where it would be anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v valgrind >/dev/null || { echo "layout.sh: needs valgrind (apt install valgrind)" >&2; exit 2; }
workloads=('FullDuplex38400/enhanced:1' 'SysEx64KSent/baud:115200/enhanced:1'
  'ReceiveNotes1MB/enhanced:1' 'PlayDenseFiveMinutes/enhanced:1'
  'FullDuplex38400/enhanced:0' 'SysEx64KSent/baud:115200/enhanced:0'
  'ReceiveNotes1MB/enhanced:0' 'PlayDenseFiveMinutes/enhanced:0')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program="$build/bench/sim_bench"
nm --defined-only "$program" | awk '$2 ~ /^[tTwW]$/ { print $3 }' | sort -u >"$work/defined"
for w in "${workloads[@]}"; do
  OXAL_BENCH_SCALE=20 valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg" \
    --collect-atstart=no --toggle-collect='_ZN4oxal3run7Session8playFrom*' \
    --toggle-collect='_ZN4oxal3run7Session4feed*' "$program" --benchmark_filter="$w" >/dev/null 2>&1
  # Each function's own instructions, as a share of the workload's, so that every workload
  # weighs the same.
  callgrind_annotate --auto=no --threshold=100 --show-percs=no "$work/cg" 2>/dev/null |
    awk '$1 ~ /^[0-9,]+$/ && $2 ~ /:/ {
        ir = $1; gsub(",", "", ir); name = $2; sub(/^.*:/, "", name); sub(/'"'"'[0-9]+$/, "", name)
        own[name] += ir; total += ir }
      END { for (n in own) printf "%s %.9f\n", n, own[n] / total }' >>"$work/shares"
done
awk '{ share[$1] += $2 } END { for (n in share) if (share[n] >= 1e-5) printf "%.9f %s\n", share[n], n }' \
  "$work/shares" | sort -k1,1gr -k2,2 | awk '{ print $2 }' | grep -xFf "$work/defined" \
  >bench/hot_functions.txt
echo "layout.sh: $(wc -l <bench/hot_functions.txt) functions in bench/hot_functions.txt"

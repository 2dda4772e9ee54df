#!/bin/bash
# Builds everything with GCC's profile-guided optimisation: a first build records, while the
# simulator's benchmark runs every workload, which branches and calls are taken; the second build
# lays the code out for that.
#
#   bench/pgo.sh [BUILD_DIR]        (default build-pgo)
#
# Both passes use the one directory: the profile is kept beside each object.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pgo}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXAL_PGO=generate >/dev/null
cmake --build "$build" -j "$jobs" --target sim_bench
find "$build" -name '*.gcda' -delete
OXAL_BENCH_SCALE=4 "$build/bench/sim_bench" >/dev/null
cmake -S . -B "$build" -DOXAL_PGO=use >/dev/null
cmake --build "$build" -j "$jobs"
echo "pgo.sh: built $build with the profile of $build/bench/sim_bench"

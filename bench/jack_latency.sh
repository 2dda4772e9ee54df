#!/usr/bin/env bash
# Round-trip latency through oxal bridge and the loopback plug, in both modes, against the
# physical floor (the message's character times plus one JACK period). Starts a private JACK
# server with the dummy backend (48000 Hz, 256 frames a period), runs the bridge, and measures
# with jack_midi_latency_test (one client that sends and receives: a loop in the graph) and with
# build/bench/jack_latency, in the same loop and as a chain of two clients (no loop).
#   bench/jack_latency.sh [SAMPLES]
set -euo pipefail
cd "$(dirname "$0")/.."
samples=${1:-500}
oxal=build/tools/oxal/oxal
tool=build/bench/jack_latency
[ -x "$oxal" ] && [ -x "$tool" ] || { echo "build first: cmake --build build" >&2; exit 2; }
export JACK_DEFAULT_SERVER="oxal-bench-$$"
work=$(mktemp -d)
jackd -n "$JACK_DEFAULT_SERVER" -r -p 32 -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
bridge_pid=
cleanup() {
  [ -n "$bridge_pid" ] && kill -INT "$bridge_pid" 2>/dev/null && wait "$bridge_pid" || true
  kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done

for mode in standard enhanced; do
  for size in 3 100; do
    echo "== $mode mode, $size-byte messages"
    "$oxal" bridge --mode "$mode" --windir "$work/windows" --quiet &
    bridge_pid=$!
    for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -q oxal:midi_out && break; sleep 0.1; done
    jack_midi_latency_test -m "$size" -s "$samples" oxal:midi_in oxal:midi_out 2>&1 |
      grep -E "^(Lowest|Average|Highest) latency|^Messages|^Xruns" | sed 's/^/jack_midi_latency_test: /'
    "$tool" --samples "$samples" --size "$size"
    "$tool" --samples "$samples" --size "$size" --chain
    kill -INT "$bridge_pid"; wait "$bridge_pid" || true
    bridge_pid=
  done
done

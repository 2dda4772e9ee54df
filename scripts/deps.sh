#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing (as root, or through sudo).
set -euo pipefail
packages=(build-essential cmake libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev clang-format tmux python3-mido
  openttd-openmsx  # real MIDI files for the benchmarks
  lld  # links the simulator's hot functions side by side (bench/hot_functions.txt)
  pkg-config jackd2 libjack-jackd2-dev)  # oxal bridge, its tests and its benchmark
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  # jackd2 asks whether to raise the realtime limits; the tests run their server without it.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | "${as_root[@]}" debconf-set-selections
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
fi

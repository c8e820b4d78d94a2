#!/usr/bin/env bash
# Builds an optimised tree with what the benchmarks need (the emoji images for the chooser's)
# and runs every benchmark, or those named on the command line. Each benchmark prints the
# machine's core count and its own figures next to a baseline measured in the same run.
#   scripts/bench.sh [--smoke] [bench_name ...]
# --smoke runs each at a tiny size, once, with its checks on and its goals not enforced (what
# the test run does with every benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=()
if [ "${1:-}" = --smoke ]; then
  smoke=(--smoke)
  shift
fi
./scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLOX_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"
# The chooser benchmark opens the real images (made once, then copied from a cache).
cmake --build build-bench --target emoji-images
export TZ=${TZ:-UTC} QT_QPA_PLATFORM=offscreen
status=0
for bench in "$PWD"/build-bench/bench/bin/*; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  # Exit 1: a goal missed; anything else: the benchmark is broken. Run the others anyway.
  work=$(mktemp -d)
  rc=0
  (cd "$work" && "$bench" "${smoke[@]}") || rc=$?
  rmdir "$work" 2>/dev/null || true
  case $rc in
    0) ;;
    1) echo "!! $name missed a goal"; status=1 ;;
    *) echo "!! $name failed (exit $rc)"; status=1 ;;
  esac
done
exit $status

#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark (or those named on the command line).
# Each benchmark prints its own figures next to a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLOX_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"
export TZ=${TZ:-UTC} QT_QPA_PLATFORM=offscreen
status=0
for bench in "$PWD"/build-bench/bench/bin/*; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  # A benchmark exits non-zero when it misses its goal; run the others anyway.
  (cd "$(mktemp -d)" && "$bench") || { echo "!! $name missed a goal"; status=1; }
done
exit $status

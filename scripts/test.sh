#!/usr/bin/env bash
# Sets up the machine, checks the formatting of every C++ file, then builds and runs every
# test twice: once with the default compiler and warnings as errors (that build is also
# installed into a scratch prefix, whose desktop entry and metadata are validated, drives two
# real clients and a server on an X server of its own, and is made into a Debian package
# whose installed client is started from a scratch root), once with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer; builds (without testing) the reduced
# configuration without the server and the desktop client; then runs every
# libFuzzer harness for a bounded time.
#   FUZZ_SECONDS=N   time per fuzzer (default 10; 0 skips fuzzing)
#   SKIP_SANITIZE=1  only the format check and the first pass (quick local runs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}
# Each step says how far into the run it starts, so a slow one shows in the CI log.
phase() { printf '== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$1"; }
export QT_QPA_PLATFORM=offscreen

phase "formatting (.clang-format)"
# Every C++ file in the tree, tracked or new, except build trees and third-party material.
# Checked in batches, one per core; prints the files that differ.
mapfile -t unformatted < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' \
    ':(exclude)build*/' ':(exclude)*/third_party/*' \
  | xargs -0 -n 16 -P "$jobs" sh -c \
      'for f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh)
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${unformatted[@]}"
  echo "run: clang-format -i <files>"
  exit 1
fi

phase "translations: every text of the sources in each catalogue, translated"
# lupdate on a scratch copy of the catalogues: a difference is a text that the catalogue
# lacks or one that the sources no longer have (scripts/update-translations.sh mends both).
scratch_ts=$(mktemp -d)
cp translations/parlox_*.ts "$scratch_ts"/
scripts/update-translations.sh "$scratch_ts" >"$scratch_ts/lupdate.log" 2>&1
for ts in translations/parlox_*.ts; do
  if ! diff -u "$ts" "$scratch_ts/$(basename "$ts")"; then
    echo "$ts is not up to date with the sources: run scripts/update-translations.sh and translate"
    exit 1
  fi
  if grep -q 'type="unfinished"' "$ts"; then
    grep -B3 'type="unfinished"' "$ts" | grep '<source>' | head -20
    echo "$ts has texts without a translation"
    exit 1
  fi
done
rm -rf "$scratch_ts"

phase "build (warnings are errors)"
# Line tables are all the debug information a failing test's backtrace needs, and they
# build much faster than full debug information.
# The prefix is Debian's, since this build is also made into the packages.
cmake -S . -B build -G Ninja -DPARLOX_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"
phase "PostgreSQL for the server's tests (a throwaway cluster in build/pgtest)"
# The server's tests run a second time on PostgreSQL (their _postgresql variants), each on a
# fresh schema in this cluster; it is stopped whenever the script ends, also on failure.
pg_dir=$root/build/pgtest
trap '"$root/scripts/pgtest.sh" stop "$pg_dir" || true
  if [ -n "${reduced_pid:-}" ]; then
    pkill -P "$reduced_pid" 2>/dev/null || true; kill "$reduced_pid" 2>/dev/null || true
  fi' EXIT
trap 'exit 130' INT TERM
PARLOX_TEST_DB=$("$root/scripts/pgtest.sh" start "$pg_dir")
export PARLOX_TEST_DB
phase "tests"
ctest --test-dir build --output-on-failure -j"$jobs"
# Under the sanitizers the server's tests run on SQLite only (the PostgreSQL run would add
# minutes); the cluster goes now.
"$root/scripts/pgtest.sh" stop "$pg_dir"
unset PARLOX_TEST_DB

phase "install into a scratch root, validate the desktop entry and the metadata"
stage=$root/build/install-check
rm -rf "$stage"
DESTDIR=$stage cmake --install build >/dev/null
for file in usr/bin/parlox usr/bin/parlox-server usr/share/icons/hicolor/scalable/apps/org.parlox.Parlox.svg \
            usr/share/icons/hicolor/48x48/apps/org.parlox.Parlox.png usr/share/man/man1/parlox.1.gz \
            usr/share/man/man8/parlox-server.8.gz etc/parlox-server/parlox-server.conf \
            lib/systemd/system/parlox-server.service; do
  [ -e "$stage/$file" ] || { echo "not installed: $file"; exit 1; }
done
desktop-file-validate "$stage"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$stage"/usr/share/metainfo/*.metainfo.xml

# The reduced configuration must configure, compile and link; its tests are the ones of the
# full build, so they are only built here. One build without the server and without the
# desktop client covers both: nothing outside server/ may need the server library, and
# nothing outside ui/ and app/ may need widgets. It builds while the real-window run below
# mostly waits for the clients' timers; its output goes to a log shown if it fails.
reduced_pid=
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  phase "build without the server and the desktop client (-DPARLOX_SERVER=OFF -DPARLOX_GUI=OFF), in the background"
  # Only whether it compiles and links matters here: no optimisation, no debug information.
  (cmake -S . -B build-reduced -G Ninja -DPARLOX_WERROR=ON -DCMAKE_BUILD_TYPE=None \
     -DPARLOX_SERVER=OFF -DPARLOX_GUI=OFF -DPARLOX_BENCH=OFF \
     && cmake --build build-reduced -j"$jobs") >"$root/build/reduced.log" 2>&1 &
  reduced_pid=$!
fi

phase "desktop end to end through real windows (Xvfb, openbox, tint2 tray; screenshots in build/desktop-e2e)"
scripts/desktop-e2e.sh build
phase "Debian package: make it, unpack it into a scratch root, start the installed client"
scripts/package-check.sh build

[ "${SKIP_SANITIZE:-0}" = 1 ] && exit 0

phase "waiting for the reduced build"
if ! wait "$reduced_pid"; then
  tail -50 "$root/build/reduced.log"
  echo "the build without the server and the desktop client failed (log: build/reduced.log)"
  exit 1
fi

phase "sanitizer build (clang, ASan + UBSan, fuzzers)"
# -O1 is the usual level for sanitizer builds: quick to build, and reports stay readable.
CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DPARLOX_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DPARLOX_SANITIZE=ON -DPARLOX_FUZZ=ON -DPARLOX_BENCH=OFF >/dev/null
cmake --build build-san -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
phase "tests under sanitizers"
ctest --test-dir build-san --output-on-failure -j"$jobs" -LE postgresql

[ "$fuzz_seconds" -gt 0 ] || exit 0
phase "fuzzers, ${fuzz_seconds}s each, ${jobs} at a time"
# Each fuzzer runs inside its own scratch folder, never in the source tree, and leaves its
# exit status next to its log.
fuzz_one() {
  local fuzzer=$1 name work status=0
  name=$(basename "$fuzzer")
  work=$root/build-san/fuzz/work/$name
  mkdir -p "$work/corpus" "$work/artifacts" "$work/cwd"
  local seeds=()
  if [ -d "$root/fuzz/$name/corpus" ]; then seeds=("$root/fuzz/$name/corpus"); fi
  (cd "$work/cwd" && "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "${seeds[@]}" 2>"$work/log") || status=$?
  echo "$status" >"$work/status"
}
fuzzers=()
for fuzzer in "$root"/build-san/fuzz/bin/*; do
  [ -x "$fuzzer" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$root/build-san/fuzz/work/$(basename "$fuzzer")/status"
  fuzz_one "$fuzzer" &
  fuzzers+=("$(basename "$fuzzer")")
done
wait
fuzz_failed=0
for name in "${fuzzers[@]}"; do
  work=$root/build-san/fuzz/work/$name
  echo "-- $name"
  if [ "$(cat "$work/status" 2>/dev/null || echo missing)" != 0 ]; then
    tail -50 "$work/log"
    fuzz_failed=1
  else
    grep -E '^stat::number_of_executed_units' "$work/log" || true
  fi
done
[ "$fuzz_failed" = 0 ] || exit 1
phase "all passed"

#!/bin/sh
# Fuzzes whole runs of dovrin over the in-memory platform for SECONDS, on a
# copy of the seed corpus (the seeds in the tree are never changed), and
# fails on any finding: a violated invariant, a sanitizer report, a leak, a
# timeout or running out of memory.
#
#   tests/fuzz/run_fuzz.sh 600
#
# Findings are kept under build/fuzz/findings/<run>/; replay one with
#   build/fuzz/tests/fuzz/batch_fuzz build/fuzz/findings/<run>/crash-...
# Set DOVRIN_FUZZ_KEEP_CORPUS=1 to keep the grown corpus of the run.
set -eu

if [ $# -ne 1 ] || ! [ "$1" -gt 0 ] 2>/dev/null; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

if [ ! -f build/fuzz/CMakeCache.txt ]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz --target batch_fuzz >/dev/null
binary=build/fuzz/tests/fuzz/batch_fuzz

run=$(date +%Y%m%d-%H%M%S)-$$
findings=$top/build/fuzz/findings/$run
work=$(mktemp -d "${TMPDIR:-/tmp}/dovrin-fuzz.XXXXXX")
mkdir -p "$findings" "$work/corpus"
cp tests/fuzz/corpus/* "$work/corpus/"
seeds=$(ls "$work/corpus" | wc -l)

set +e
"$binary" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$work/corpus" >"$work/log" 2>&1
fuzzer_status=$?
set -e

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
corpus=$(ls "$work/corpus" | wc -l)
found=$(ls "$findings" | wc -l)

echo "fuzzing: ${executions:-?} executions in $seconds s (${rate:-?}/s)," \
  "corpus $seeds seeds -> $corpus inputs, $found findings"

if [ "$fuzzer_status" -ne 0 ] || [ "$found" -ne 0 ]; then
  cp "$work/log" "$findings/fuzzer.log"
  grep -E "invariant violated|ERROR:|SUMMARY:" "$findings/fuzzer.log" | head -n 20 >&2 || true
  echo "findings and the fuzzer's log are in $findings" >&2
  echo "replay with: $binary $findings/<finding>" >&2
  rm -rf "$work"
  exit 1
fi

rmdir "$findings" 2>/dev/null || true
if [ "${DOVRIN_FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
  echo "grown corpus kept in $work/corpus"
else
  rm -rf "$work"
fi

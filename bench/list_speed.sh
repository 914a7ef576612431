#!/bin/bash
# dovrin-check --list (and --list --json) over a spool's Errors of COUNT
# saved batches, each of RECORDS records of SIZE bytes whose messages carry
# a From: and a Subject:: RUNS runs of each, after one warm-up, each timed
# as a whole process. Prints a Markdown table of the median and the
# fastest run, and dovrin-check's peak resident set (GNU time's %M).
# BEFORE=PROGRAM times another dovrin-check's --list as well (one without
# --json, say the one a release before). Removes its spool when it ends.
#
#   bench/list_speed.sh BUILD_DIR [COUNT] [RUNS] [RECORDS] [SIZE]   # BUILD_DIR of the bench preset
#
# Needs bash 5 (EPOCHREALTIME) and GNU time.
set -eu
build=${1:?usage: list_speed.sh BUILD_DIR [COUNT] [RUNS] [RECORDS] [SIZE]}
count=${2:-1000}
runs=${3:-11}
records=${4:-3}
size=${5:-4000}
check=$build/dovrin-check
make_batch=$build/bench/make_batch
for program in "$check" "$make_batch" /usr/bin/time ${BEFORE:+"$BEFORE"}; do
  [ -x "$program" ] || { echo "list_speed.sh: $program is missing" >&2; exit 1; }
done
scratch=$(mktemp -d "${BENCH_SCRATCH:-$build}/list-speed.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
errors=$scratch/Errors
mkdir "$errors"
"$make_batch" saved "$records" "$size" >"$scratch/one"
for i in $(seq "$count"); do cp "$scratch/one" "$errors/Er$(printf '%06d' "$i")"; done

time_once() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null || true
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

lines=$("$check" --list "$errors" | wc -l)
[ "$lines" -eq $(( count * 4 )) ] || { echo "list_speed.sh: $lines lines listed" >&2; exit 1; }
echo "| program | saved batches | median | fastest | per batch | peak RSS |"
echo "|---|---|---|---|---|---|"
measure() {
  local label=$1
  shift
  "$@" >/dev/null || true
  : >"$scratch/times"
  for _ in $(seq "$runs"); do time_once "$@" >>"$scratch/times"; done
  local rss
  rss=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
  awk -v label="$label" -v count="$count" -v m="$(median <"$scratch/times")" \
      -v f="$(sort -g "$scratch/times" | head -1)" -v rss="$rss" 'BEGIN {
    printf "| %s | %d | %.1f ms | %.1f ms | %.1f us | %.1f MiB |\n",
           label, count, m / 1000, f / 1000, m / count, rss / 1024 }'
}
measure "dovrin-check --list" "$check" --list "$errors"
measure "dovrin-check --list --json" "$check" --list --json "$errors"
[ -z "${BEFORE:-}" ] || measure "before: --list" "$BEFORE" --list "$errors"

#!/bin/bash
# dovrin-check against `cat FILE > /dev/null` on the same batch, in the same
# run: for batches of about 100 MB made of records of one size each, RUNS
# pairs (cat, then dovrin-check), each command timed as a whole process from
# its start to its end, after one warm-up of each, so the file is in the page
# cache for both. Prints a Markdown table: the median time of each, the
# median of the pair-by-pair ratio, and dovrin-check's peak resident set
# (GNU time's %M). With SUMMED=1 every checksum field holds its message's
# sum, as a sender of ours writes it, so that every message is summed;
# otherwise the fields hold 0000 and summing stops once the first records
# show that they say nothing. Removes its batches when it ends.
#
#   bench/check_speed.sh BUILD_DIR [RUNS]      # BUILD_DIR of the bench preset
#
# Needs bash 5 (EPOCHREALTIME), GNU time and about 100 MB free below the
# build directory, or below BENCH_SCRATCH.
set -eu
build=${1:?usage: check_speed.sh BUILD_DIR [RUNS]}
runs=${2:-21}
check=$build/dovrin-check
make_batch=$build/bench/make_batch
for program in "$check" "$make_batch" /usr/bin/time; do
  [ -x "$program" ] || { echo "check_speed.sh: $program is missing" >&2; exit 1; }
done
scratch=$(mktemp -d "${BENCH_SCRATCH:-$build}/check-speed.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Microseconds the command took, its output thrown away.
time_once() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| records of | records | batch | cat (median) | dovrin-check (median) | ratio (median of pairs) | speed against cat | peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
for size in 1000 10000 100000 1000000 9999999; do
  # About 100 MB: make_batch's header lines are about 50 bytes.
  count=$(( (100000000 + size + 49) / (size + 50) ))
  batch=$scratch/batch
  "$make_batch" records "$count" "$size" ${SUMMED:+summed} >"$batch"
  bytes=$(stat -c %s "$batch")
  status=0
  "$check" "$batch" >/dev/null || status=$?
  [ "$status" -eq 0 ] || { echo "check_speed.sh: the batch does not check good" >&2; exit 1; }
  cat "$batch" >/dev/null
  : >"$scratch/cat" >"$scratch/check" >"$scratch/ratio"
  for _ in $(seq "$runs"); do
    a=$(time_once cat "$batch")
    b=$(time_once "$check" "$batch")
    echo "$a" >>"$scratch/cat"
    echo "$b" >>"$scratch/check"
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", b / a }' >>"$scratch/ratio"
  done
  rss=$(/usr/bin/time -f %M "$check" "$batch" 2>&1 >/dev/null | tail -1)
  ratio=$(median <"$scratch/ratio")
  awk -v size="$size" -v count="$count" -v bytes="$bytes" -v a="$(median <"$scratch/cat")" \
      -v b="$(median <"$scratch/check")" -v r="$ratio" -v rss="$rss" 'BEGIN {
    printf "| %d bytes | %d | %.1f MB | %.1f ms | %.1f ms | %.3f | %.2f | %.1f MiB |\n",
           size, count, bytes / 1e6, a / 1000, b / 1000, r, 1 / r, rss / 1024 }'
  rm -f "$batch"
done

#!/bin/bash
# dovrin-batch against its floors, in the same run, interleaved, as medians:
#
# - queueing a message of 1 KB, 100 KB and 5 MB against floor_queue, which
#   writes the same bytes to a new file, flushes it, renames it and flushes
#   the directory (the least a durable queue must do); target <= 1.5x;
# - a flush of 10,000 queued records of 2 KB into a uux stand-in that
#   reads its input to the end (stand_in_rmail), against cat over the same
#   10,000 files into the same stand-in; target: at least half cat's speed
#   (a ratio <= 2); and, shown beside it, against cat and rm of those files,
#   since a flush must remove every record it sent;
# - dovrin-batch's peak resident set (GNU time's %M) queueing each size:
#   flat, at most 2 MiB more at 5 MB than at 1 KB.
#
#   bench/batch_speed.sh BUILD_DIR [RUNS]     # BUILD_DIR of the bench preset
#
# Needs bash 5 (EPOCHREALTIME), GNU time, perl and about 100 MB free below
# the build directory, or below BENCH_SCRATCH, which must be on a real disk
# (the flushes to disk are what is measured). Removes its files when it ends.
set -eu
build=${1:?usage: batch_speed.sh BUILD_DIR [RUNS]}
runs=${2:-11}
batch=$build/dovrin-batch
floor=$build/bench/floor_queue
stand_in=$build/bench/stand_in_rmail
for program in "$batch" "$floor" "$stand_in" /usr/bin/time /usr/bin/perl; do
  [ -x "$program" ] || { echo "batch_speed.sh: $program is missing" >&2; exit 1; }
done
scratch=$(mktemp -d "${BENCH_SCRATCH:-$build}/batch-speed.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
spool=$scratch/spool
mkdir -m 700 "$spool" "$spool/out" "$scratch/floor"
export DOVRIN=$spool

time_once() { # microseconds the command took
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# A message of SIZE bytes as an MTA hands it over: the envelope line,
# headers, lines of text.
make_message() {
  perl -e '
    my $size = shift;
    my $m = "From sender\@here.example Mon Jan  1 10:00:00 2024\nFrom: sender\@here.example\nSubject: bench\n\n";
    my $line = "the quick brown fox jumps over the lazy dog, and again, and again\n";
    $m .= $line while length($m) < $size;
    print substr($m, 0, $size - 1), "\n";' "$1" >"$2"
}

echo "| measurement (medians of $runs runs, interleaved) | dovrin-batch | floor | ratio | target | |"
echo "|---|---|---|---|---|---|"
declare -A rss
for size in 1000 100000 5000000; do
  message=$scratch/message.$size
  make_message "$size" "$message"
  batch_times=() floor_times=()
  "$batch" hub alice <"$message" && "$floor" "$scratch/floor" <"$message" # warm-up
  for ((i = 0; i < runs; i++)); do
    batch_times+=("$(time_once "$batch" hub alice <"$message")")
    floor_times+=("$(time_once "$floor" "$scratch/floor" <"$message")")
    rm -f "$spool"/out/hub/q* "$scratch"/floor/q.*
  done
  b=$(printf '%s\n' "${batch_times[@]}" | median)
  f=$(printf '%s\n' "${floor_times[@]}" | median)
  r=$(ratio "$b" "$f")
  met=$(awk -v r="$r" 'BEGIN { print (r <= 1.5) ? "met" : "NOT met" }')
  echo "| queueing a message of $size bytes (wall) | $b us | $f us | ${r}x | <= 1.5x | $met |"
  rss[$size]=$(/usr/bin/time -f %M "$batch" hub alice <"$message" 2>&1 >/dev/null | tail -n 1)
  rm -f "$spool"/out/hub/q*
done

# 10,000 records of 2 KB, as queueing writes them, made once and copied
# into the queue before each flush.
template=$scratch/template
mkdir "$template"
perl -e '
  my $dir = shift;
  my $body = "From s\@x Mon Jan  1 10:00:00 2024\nSubject: r\n\n";
  $body .= "x" x 63 . "\n" while length($body) < 2000;
  $body = substr($body, 0, 1999) . "\n";
  for my $i (1 .. 10000) {
    open(my $f, ">", sprintf("%s/q%020d", $dir, 1000 + $i)) or die;
    printf $f "%07d %04x rcpt%d\@there.example\n%s", length($body), 0, $i, $body;
    close($f);
  }' "$template"
queue=$spool/out/hub
fill_queue() { rm -rf "$queue"/q* && cp -p "$template"/q* "$queue"/; sync; }
flush_times=() cat_times=() cat_rm_times=()
fill_queue && "$batch" --flush --uux "$stand_in" hub # warm-up
cat_all() { cat "$template"/q* | "$stand_in"; }
for ((i = 0; i < runs; i++)); do
  fill_queue
  flush_times+=("$(time_once "$batch" --flush --uux "$stand_in" hub)")
  [ -z "$(find "$queue" -maxdepth 1 -name 'q*' -print -quit)" ] || { echo "the flush left records" >&2; exit 1; }
  cat_times+=("$(time_once cat_all)")
  # The same with the files removed after, as the flush must remove them.
  fill_queue
  cat_rm_times+=("$(time_once sh -c 'cat "$1"/q* | "$2" && rm -f "$1"/q*' sh "$queue" "$stand_in")")
done
b=$(printf '%s\n' "${flush_times[@]}" | median)
c=$(printf '%s\n' "${cat_times[@]}" | median)
r=$(ratio "$b" "$c")
met=$(awk -v r="$r" 'BEGIN { print (r <= 2) ? "met" : "NOT met" }')
echo "| a flush of 10,000 records of 2 KB into a uux that reads them (wall), against cat over the same files | $b us | $c us | ${r}x | <= 2x | $met |"
m=$(printf '%s\n' "${cat_rm_times[@]}" | median)
echo "| the same flush against cat into the stand-in and rm of the 10,000 files | $b us | $m us | $(ratio "$b" "$m")x | (shown) | - |"
grow=$(( rss[5000000] - rss[1000] ))
met=$(awk -v g="$grow" 'BEGIN { print (g <= 2048) ? "met" : "NOT met" }')
echo "| peak resident set queueing 1 KB / 100 KB / 5 MB | ${rss[1000]} / ${rss[100000]} / ${rss[5000000]} KiB | | +$grow KiB | <= +2048 KiB | $met |"

#!/usr/bin/env bash
# Process-level benchmarks: the real dovrin binaries timed side by side with
# floor programs that do only what no receiver of a batch can avoid, in one
# run, interleaved (dovrin, floor, dovrin, floor, ...), as medians.
#
#   bench/run_process_bench.sh [BUILD_DIR [REPORT.md]]
#
# BUILD_DIR defaults to build/bench (cmake --preset bench && cmake --build
# --preset bench). The table goes to standard output and, as markdown, to
# REPORT.md when given. RUNS (at least 5, default 5) sets the rounds per
# measurement; BENCH_SCRATCH the directory below which the big files are
# made (default: BUILD_DIR), which must be on a real disk, since the copy of
# a saved batch is measured to the file system it will live on.
set -euo pipefail
export LC_ALL=C

build=$(cd "${1:-build/bench}" && pwd)
report=${2:-}
runs=${RUNS:-5}
if ((runs < 5)); then
  echo "RUNS must be at least 5" >&2
  exit 2
fi

dovrin=$build/dovrin
dovrin_nopause=$build/dovrin_nopause
tools=$build/bench
for program in "$dovrin" "$dovrin_nopause" "$tools/stand_in_rmail" "$tools/floor_deliver" \
  "$tools/floor_copy" "$tools/make_batch" "$tools/time_and_reap"; do
  if [[ ! -x $program ]]; then
    echo "missing $program: build with cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  fi
done
gnu_time=/usr/bin/time
if ! "$gnu_time" -f %M -o /dev/null true 2>/dev/null; then
  echo "GNU time is needed at $gnu_time (Debian package 'time')" >&2
  exit 2
fi

scratch_parent=${BENCH_SCRATCH:-$build}
fs_type=$(df --output=fstype "$scratch_parent" | tail -n 1)
case $fs_type in
  tmpfs | ramfs)
    echo "$scratch_parent is on $fs_type; set BENCH_SCRATCH to a directory on a disk" >&2
    exit 2
    ;;
esac
scratch=$(mktemp -d "$scratch_parent/process_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# dovrin finds the stand-in as "rmail" along PATH, in the first directory
# searched; the floor is given the same file.
mkdir "$scratch/path" "$scratch/dovrin_base" "$scratch/copies"
ln -s "$tools/stand_in_rmail" "$scratch/path/rmail"
rmail=$scratch/path/rmail
export DOVRIN=$scratch/dovrin_base
bench_path=$scratch/path:$PATH

mib=$((1024 * 1024))
rest_size=$((512 * mib))
rss_record=$((8 * mib))
head_line="x000100 0000 user@example.org"
error_head="Error: Header line corrupted (bad length)"

echo "making the batches in $scratch ($fs_type)" >&2
"$tools/make_batch" records 500 1000 >"$scratch/small.batch"
"$tools/make_batch" records 5 9999999 >"$scratch/large.batch"
"$tools/make_batch" records 4 "$rss_record" >"$scratch/rss.batch"
"$tools/make_batch" records 10 "$rss_record" >"$scratch/rss_held.batch"
"$tools/make_batch" records 3 1000 >"$scratch/pause.batch"
"$tools/make_batch" broken 0 cr-free >"$scratch/empty_rest.batch"
"$tools/make_batch" broken "$rest_size" cr-free >"$scratch/rest_cr_free.batch"
"$tools/make_batch" broken "$rest_size" cr-every-72 >"$scratch/rest_cr.batch"
: >"$scratch/empty.batch"
# The batches just written must not be flushed while anything is timed.
sync
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)

# --- running and timing ----------------------------------------------------

# run EXPECTED_STATUS INPUT COMMAND...: runs the command under GNU time with
# INPUT on standard input; sets wall_us, cpu_us and rss_kib. A run that ends
# otherwise than expected stops the benchmark: a failed run is no figure.
# dovrin and the floors alike run below a parent that waits for them, as
# dovrin does below the UUCP transport. time_and_reap above GNU time takes
# the wall time, then collects the mailers left unwaited (all 500 of a
# floor run), so that their collection is timed in no run, and in
# particular not in the next one.
wall_us=0 cpu_us=0 rss_kib=0
run() {
  local expected=$1 input=$2
  shift 2
  local status=0
  "$tools/time_and_reap" "$scratch/wall.out" \
    "$gnu_time" -f '%M %U %S' -o "$scratch/time.out" "$@" <"$input" >/dev/null 2>"$scratch/stderr" ||
    status=$?
  if ((status != expected)); then
    echo "$* < $input: status $status, expected $expected" >&2
    cat "$scratch/stderr" >&2
    exit 1
  fi
  read -r wall_us <"$scratch/wall.out"
  # After a non-zero status GNU time puts a line of its own first.
  read -r rss_kib user system < <(tail -n 1 "$scratch/time.out")
  cpu_us=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", (u + s) * 1e6 }')
}

# The PATH dovrin searches, for its run alone; no env(1) in between, so
# GNU time sees dovrin itself.
run_dovrin() { PATH=$bench_path run "$@"; }

file_size() { stat -c %s "$1"; }

# The one saved batch a copy run leaves, checked for its size, then removed.
# The flush of the removal is taken now, outside any timed run.
take_saved_batch() {
  local want=$1 saved
  saved=$(find "$DOVRIN/Errors" -type f)
  if [[ $(wc -l <<<"$saved") != 1 || $(file_size "$saved") != "$want" ]]; then
    echo "the saved batch is not the one expected ($want bytes): $saved" >&2
    exit 1
  fi
  rm -f "$saved"
  sync
}

take_copy() {
  local want=$1 copy=$scratch/copies/copy
  if [[ $(file_size "$copy") != "$want" ]]; then
    echo "the floor's copy is not $want bytes" >&2
    exit 1
  fi
  rm -f "$copy"
  sync
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- 1. per record, and the large-body hand-off -----------------------------

declare -a small_dovrin small_floor small_floor_wait large_dovrin large_floor
run_dovrin 0 "$scratch/small.batch" "$dovrin_nopause"
run 0 "$scratch/small.batch" "$tools/floor_deliver" "$rmail"
for ((i = 0; i < runs; i++)); do
  echo "round $((i + 1))/$runs: 500 small records, 5 bodies of 9,999,999 bytes" >&2
  run_dovrin 0 "$scratch/small.batch" "$dovrin_nopause"
  small_dovrin+=("$wall_us")
  run 0 "$scratch/small.batch" "$tools/floor_deliver" "$rmail"
  small_floor+=("$wall_us")
  run 0 "$scratch/small.batch" "$tools/floor_deliver" --wait-at-ten "$rmail"
  small_floor_wait+=("$wall_us")
  run_dovrin 0 "$scratch/large.batch" "$dovrin_nopause"
  large_dovrin+=("$wall_us")
  run 0 "$scratch/large.batch" "$tools/floor_deliver" "$rmail"
  large_floor+=("$wall_us")
done

# --- 2. the copy of the rest, and memory while it is copied ------------------

head_size=$((${#error_head} + 1 + ${#head_line} + 1))
rest_crs=$((rest_size / 72 + (rest_size % 72 > 70 ? 1 : 0)))
saved_cr_free=$((head_size + rest_size))
saved_cr=$((head_size + rest_size - rest_crs))
input_size=$(file_size "$scratch/rest_cr_free.batch")
copy=$scratch/copies/copy

declare -a copy_dovrin copy_dovrin_cpu copy_loop copy_loop_cpu copy_cat copy_loop_nosync
declare -a copy_cr_dovrin copy_cr_loop rss_rest rss_no_rest
for ((i = 0; i < runs; i++)); do
  echo "round $((i + 1))/$runs: rest of 512 MiB copied" >&2
  run_dovrin 33 "$scratch/rest_cr_free.batch" "$dovrin_nopause"
  copy_dovrin+=("$wall_us") copy_dovrin_cpu+=("$cpu_us") rss_rest+=("$rss_kib")
  take_saved_batch "$saved_cr_free"
  run 0 "$scratch/rest_cr_free.batch" "$tools/floor_copy" --sync "$copy"
  copy_loop+=("$wall_us") copy_loop_cpu+=("$cpu_us")
  take_copy "$input_size"
  # cat does not flush; the flush of its file is timed with it, as
  # coreutils' sync does it for a single file.
  # shellcheck disable=SC2016  # $1 is the inner shell's
  run 0 "$scratch/rest_cr_free.batch" sh -c 'cat >"$1" && sync "$1"' sh "$copy"
  copy_cat+=("$wall_us")
  take_copy "$input_size"
  run 0 "$scratch/rest_cr_free.batch" "$tools/floor_copy" "$copy"
  copy_loop_nosync+=("$wall_us")
  take_copy "$input_size"
  run_dovrin 33 "$scratch/rest_cr.batch" "$dovrin_nopause"
  copy_cr_dovrin+=("$wall_us")
  take_saved_batch "$saved_cr"
  run 0 "$scratch/rest_cr.batch" "$tools/floor_copy" --sync "$copy"
  copy_cr_loop+=("$wall_us")
  take_copy "$input_size"
  run_dovrin 33 "$scratch/empty_rest.batch" "$dovrin_nopause"
  rss_no_rest+=("$rss_kib")
  take_saved_batch "$head_size"
done

# --- 3. memory against the largest record ------------------------------------

# A record is kept until its mailer has ended: each pause here lasts long
# enough (5 x 50 ms) for the stand-in to end within it, so each record is
# released at the look after its pause, as with the installed program. The
# held row's mailers outlive their pauses (a second each), so the ten
# records of the ten outstanding mailers are held at once.
declare -a rss_records rss_empty rss_held
for ((i = 0; i < runs; i++)); do
  DOVRIN_TEST_PAUSE_MS=50 run_dovrin 0 "$scratch/rss.batch" "$dovrin_nopause"
  rss_records+=("$rss_kib")
  DOVRIN_TEST_PAUSE_MS=50 run_dovrin 0 "$scratch/empty.batch" "$dovrin_nopause"
  rss_empty+=("$rss_kib")
  STAND_IN_LINGER_MS=1000 run_dovrin 0 "$scratch/rss_held.batch" "$dovrin_nopause"
  rss_held+=("$rss_kib")
done

# --- 4. the real pause -------------------------------------------------------

declare -a pause
for ((i = 0; i < runs; i++)); do
  echo "round $((i + 1))/$runs: the real pause over 3 records" >&2
  run_dovrin 0 "$scratch/pause.batch" "$dovrin"
  pause+=("$wall_us")
done

# --- 5. the input stream in memory (micro benchmark) -------------------------

stream_rate="" memcpy_rate=""
if [[ -x $tools/dovrin_micro_bench ]]; then
  echo "micro benchmark of the input stream" >&2
  "$tools/dovrin_micro_bench" --benchmark_filter='^(bm_read_bytes/cr_free_8MiB_body|floor_memcpy_8MiB)$' \
    --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$scratch/micro.csv" 2>/dev/null
  rate_of() { awk -F, -v name="\"$1_median\"" '$1 == name { print $6 }' "$scratch/micro.csv"; }
  stream_rate=$(rate_of bm_read_bytes/cr_free_8MiB_body)
  memcpy_rate=$(rate_of floor_memcpy_8MiB)
fi

# --- 6. the idle thread of the installed pause (micro benchmark) -------------

# dovrin_nopause runs the idle half of the pause on the caller, so what the
# installed program's thread costs per record is taken here on its own.
idle_empty="" idle_plain="" idle_sleeps="" caller_sleeps=""
if [[ -x $tools/dovrin_idle_thread_bench ]]; then
  echo "micro benchmark of the idle thread" >&2
  "$tools/dovrin_idle_thread_bench" --benchmark_repetitions="$runs" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$scratch/idle.csv" 2>/dev/null
  # Medians of the wall time, in microseconds.
  idle_us() { awk -F, -v name="\"$1/real_time_median\"" '$1 == name && $5 == "us" { print $3 }' "$scratch/idle.csv"; }
  idle_empty=$(idle_us bm_idle_thread/empty_work)
  idle_plain=$(idle_us floor_plain_thread)
  idle_sleeps=$(idle_us bm_idle_thread/four_1ms_sleeps)
  caller_sleeps=$(idle_us floor_caller_sleeps)
fi

# --- the table ---------------------------------------------------------------

rows=()
# row NAME DOVRIN FLOOR RATIO TARGET VERDICT
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
calc() { awk "BEGIN { $1 }"; }
verdict() { calc "v = ($1) ? \"met\" : \"MISSED\"; print v"; }
seconds() { calc "printf \"%.3f s\", $1 / 1e6"; }
mib_of() { calc "printf \"%.1f MiB\", $1 / 1024"; }

m_small_d=$(median "${small_dovrin[@]}") m_small_f=$(median "${small_floor[@]}")
r=$(calc "printf \"%.3f\", $m_small_d / $m_small_f")
row "per record, 500 records of 1000 bytes (wall, per record)" \
  "$(calc "printf \"%.0f us\", $m_small_d / 500")" "$(calc "printf \"%.0f us\", $m_small_f / 500")" \
  "${r}x" "<= 1.15x" "$(verdict "$r <= 1.15")"

m_small_w=$(median "${small_floor_wait[@]}")
r=$(calc "printf \"%.3f\", $m_small_d / $m_small_w")
row "per record, 500 records of 1000 bytes, vs the floor that also collects at ten mailers" \
  "$(calc "printf \"%.0f us\", $m_small_d / 500")" "$(calc "printf \"%.0f us\", $m_small_w / 500")" \
  "${r}x" "(shown)" "-"

m_large_d=$(median "${large_dovrin[@]}") m_large_f=$(median "${large_floor[@]}")
r=$(calc "printf \"%.3f\", $m_large_d / $m_large_f")
row "hand-off, 5 bodies of 9,999,999 bytes through the 4096-byte pipe (wall)" \
  "$(seconds "$m_large_d")" "$(seconds "$m_large_f")" "${r}x" "<= 1.10x" "$(verdict "$r <= 1.10")"

m_copy_d=$(median "${copy_dovrin[@]}") m_copy_l=$(median "${copy_loop[@]}")
r=$(calc "printf \"%.3f\", $m_copy_l / $m_copy_d")
row "rest copy, 512 MiB CR-free, throughput vs 16 KiB loop + fsync" \
  "$(seconds "$m_copy_d")" "$(seconds "$m_copy_l")" "${r}x" ">= 0.90x" "$(verdict "$r >= 0.9")"

m_cat=$(median "${copy_cat[@]}")
r=$(calc "printf \"%.3f\", $m_cat / $m_copy_d")
row "rest copy, 512 MiB CR-free, throughput vs cat + sync of the file" \
  "$(seconds "$m_copy_d")" "$(seconds "$m_cat")" "${r}x" "(shown)" "-"

m_cpu_d=$(median "${copy_dovrin_cpu[@]}") m_cpu_l=$(median "${copy_loop_cpu[@]}")
r=$(calc "printf \"%.3f\", $m_cpu_l / ($m_cpu_d > 0 ? $m_cpu_d : 1)")
row "rest copy, 512 MiB CR-free, CPU time (user + system) vs 16 KiB loop" \
  "$(seconds "$m_cpu_d")" "$(seconds "$m_cpu_l")" "${r}x" "(shown)" "-"

m_cr_d=$(median "${copy_cr_dovrin[@]}") m_cr_l=$(median "${copy_cr_loop[@]}")
r=$(calc "printf \"%.3f\", $m_cr_l / $m_cr_d")
row "rest copy, 512 MiB with a CR every 72 bytes, throughput vs 16 KiB loop + fsync" \
  "$(seconds "$m_cr_d")" "$(seconds "$m_cr_l")" "${r}x" "(shown)" "-"

m_nosync=$(median "${copy_loop_nosync[@]}")
r=$(calc "printf \"%.3f\", $m_copy_l / $m_nosync")
row "the flush alone: 16 KiB loop with fsync vs without" \
  "-" "$(seconds "$m_copy_l") / $(seconds "$m_nosync")" "${r}x" "(shown)" "-"

m_rss=$(median "${rss_records[@]}") m_rss_empty=$(median "${rss_empty[@]}")
record_kib=$((rss_record / 1024))
excess=$(calc "printf \"%.2f\", ($m_rss - $record_kib) / 1024")
row "peak RSS, 4 records of 8 MiB: peak - largest record" \
  "$(mib_of "$m_rss")" "record $(mib_of "$record_kib")" "+${excess} MiB" "<= +2 MiB" \
  "$(verdict "$excess <= 2")"
row "peak RSS, 4 records of 8 MiB: peak - largest record, looser bound" \
  "$(mib_of "$m_rss")" "record $(mib_of "$record_kib")" "+${excess} MiB" "< +4 MiB" \
  "$(verdict "$excess < 4")"
own=$(calc "printf \"%.2f\", ($m_rss - $m_rss_empty - $record_kib) / 1024")
row "peak RSS, 4 records of 8 MiB: peak - empty batch - largest record" \
  "$(mib_of "$m_rss")" "empty batch $(mib_of "$m_rss_empty") + record" "+${own} MiB" "(shown)" "-"

m_rss_held=$(median "${rss_held[@]}")
held_excess=$(calc "printf \"%.2f\", ($m_rss_held - 10 * $record_kib) / 1024")
row "peak RSS, 10 records of 8 MiB held for mailers that outlive their pauses: peak - 10 records" \
  "$(mib_of "$m_rss_held")" "10 records $(mib_of $((10 * record_kib)))" "+${held_excess} MiB" \
  "<= +2 MiB" "$(verdict "$held_excess <= 2")"

m_rss_rest=$(median "${rss_rest[@]}") m_rss_none=$(median "${rss_no_rest[@]}")
flat=$(calc "printf \"%.2f\", ($m_rss_rest - $m_rss_none) / 1024")
row "peak RSS while 512 MiB of rest is copied vs an empty rest" \
  "$(mib_of "$m_rss_rest")" "$(mib_of "$m_rss_none")" "+${flat} MiB" "within 4 MiB" \
  "$(verdict "$flat <= 4 && $flat >= -4")"

m_pause=$(median "${pause[@]}")
r=$(calc "printf \"%.3f\", $m_pause / 3 / 3e6")
row "the real pause, 3 records: per record vs 3 s" \
  "$(calc "printf \"%.3f s\", $m_pause / 3 / 1e6")" "3.000 s" "${r}x" "1.00x +/- 5 %" \
  "$(verdict "$r >= 0.95 && $r <= 1.05")"

excess_ms=$(calc "printf \"%.2f\", ($m_pause / 3 - 3e6) / 1e3")
row "the real pause, 3 records: time per record beyond the 3 s" \
  "+${excess_ms} ms" "3.000 s" "$(calc "printf \"%.3f %%\", $excess_ms / 30")" "(shown)" "-"

if [[ -n $idle_empty && -n $idle_plain ]]; then
  r=$(calc "printf \"%.3f\", $idle_empty / $idle_plain")
  row "idle thread of the installed pause, empty work, per record vs a plain thread" \
    "$(calc "printf \"%.1f us\", $idle_empty")" "$(calc "printf \"%.1f us\", $idle_plain")" "${r}x" \
    "(shown)" "-"
fi
if [[ -n $idle_sleeps && -n $caller_sleeps ]]; then
  idle_excess=$(calc "printf \"%.1f\", $idle_sleeps - $caller_sleeps")
  row "idle thread with four 1 ms sleeps vs the same sleeps on the caller: cost per record, share of the 3 s" \
    "$(calc "printf \"%.1f us\", $idle_sleeps")" "$(calc "printf \"%.1f us\", $caller_sleeps")" \
    "+${idle_excess} us = $(calc "printf \"%.4f %%\", $idle_excess / 3e4")" "(shown)" "-"
fi

if [[ -n $stream_rate && -n $memcpy_rate ]]; then
  r=$(calc "printf \"%.3f\", $stream_rate / $memcpy_rate")
  row "input stream, read_bytes of an 8 MiB CR-free body in memory vs memcpy" \
    "$(calc "printf \"%.2f GB/s\", $stream_rate / 1e9")" \
    "$(calc "printf \"%.2f GB/s\", $memcpy_rate / 1e9")" "${r}x" ">= 2 GB/s" \
    "$(verdict "$stream_rate >= 2e9")"
fi

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
{
  echo "| measurement (medians of $runs runs, interleaved) | dovrin | floor | ratio | target | |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Machine: $(nproc) processors, ${cpu_model:-unknown CPU}, kernel $(uname -r), scratch file system $fs_type;"
  echo "load average $load_before at the start, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end."
} >"$scratch/table.md"
cat "$scratch/table.md"
if [[ -n $report ]]; then cp "$scratch/table.md" "$report"; fi

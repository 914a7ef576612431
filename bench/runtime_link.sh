#!/usr/bin/env bash
# The C++ runtime linked in or shared: builds dovrin twice from this tree
# with Debian's build flags (as debian/rules does: hardening on, so bound
# at start), once with DOVRIN_STATIC_RUNTIME=ON and once OFF, and measures
# both, interleaved, as medians:
#   - peak RSS (GNU time's %M) of an empty batch and of a small batch
#     (2 records of 1000 bytes, delivered with the real 3 s pause);
#   - private dirty memory and proportional set size (/proc/PID/smaps_rollup)
#     half a second into the pause after the first record: what the process
#     costs the machine, its share of pages it has in common with others
#     (the shared libstdc++ among them) counted in part;
#   - start-up and exit: the wall time of 1000 runs of an empty batch in a
#     shell loop, per run, next to the same loop running a C program that
#     only exits (the loop's own fork and exec).
#
#   bench/runtime_link.sh [OUT_DIR]       (default build/runtime-link)
#
# ROUNDS (default 5) sets the rounds of the empty-batch measurements.
# Needs dpkg-dev (dpkg-buildflags), cmake, ninja, g++, cc and GNU time.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/runtime-link}
rounds=${ROUNDS:-5}
gnu_time=/usr/bin/time
mkdir -p "$out"
out=$(cd "$out" && pwd)

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; debhelper folds them into the compile flags too.
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
for variant in static shared; do
  linked=ON
  [[ $variant == shared ]] && linked=OFF
  cmake -S "$top" -B "$out/$variant" -G Ninja -DCMAKE_BUILD_TYPE=None -DDOVRIN_BUILD_TESTS=OFF \
    -DDOVRIN_STATIC_RUNTIME=$linked >/dev/null
  cmake --build "$out/$variant" --target dovrin >/dev/null
done
mkdir -p "$out/path" "$out/base"
cc -O2 -o "$out/path/rmail" "$top/bench/stand_in_rmail.c"
printf 'int main(void) { return 0; }\n' >"$out/exit_only.c"
cc -O2 -o "$out/exit_only" "$out/exit_only.c"

body=$(head -c 999 /dev/zero | tr '\0' x)
{
  printf '0001000 0000 alice\n%s\n' "$body"
  printf '0001000 0000 bob\n%s\n' "$body"
} >"$out/small.batch"
: >"$out/empty.batch"

export PATH="$out/path:$PATH" DOVRIN=$out/base

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

peak_kib() { # PROGRAM BATCH
  "$gnu_time" -f %M -o "$out/time.out" "$1" <"$2" 2>/dev/null
  cat "$out/time.out"
}

loop_us_per_run() { # PROGRAM: wall time of 1000 runs, per run, in microseconds
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < 1000; i++)); do "$1" <"$out/empty.batch" 2>/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

for variant in static shared exit_only; do : >"$out/rss_empty.$variant" >"$out/loop.$variant"; done
for ((r = 0; r < rounds; r++)); do
  for variant in static shared; do
    peak_kib "$out/$variant/dovrin" "$out/empty.batch" >>"$out/rss_empty.$variant"
    loop_us_per_run "$out/$variant/dovrin" >>"$out/loop.$variant"
  done
  loop_us_per_run "$out/exit_only" >>"$out/loop.exit_only"
done
: >"$out/rss_small.static" >"$out/rss_small.shared"
for ((r = 0; r < 3; r++)); do
  for variant in static shared; do
    peak_kib "$out/$variant/dovrin" "$out/small.batch" >>"$out/rss_small.$variant"
  done
done

smaps_kib() { # PROGRAM FIELD...: the fields of smaps_rollup, 0.5 s into the first pause
  local pid field
  "$1" <"$out/one.batch" 2>/dev/null &
  pid=$!
  sleep 0.5
  shift
  for field in "$@"; do awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/smaps_rollup"; done
  wait "$pid"
}
head -c 1019 "$out/small.batch" >"$out/one.batch"
read -r private_static pss_static < <(smaps_kib "$out/static/dovrin" Private_Dirty Pss | paste -sd' ')
read -r private_shared pss_shared < <(smaps_kib "$out/shared/dovrin" Private_Dirty Pss | paste -sd' ')

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %12s %12s\n' "median of $rounds rounds (3 for the small batch)" "linked in" "shared"
printf '%-34s %12s %12s\n' "file size (bytes)" "$(stat -c %s "$out/static/dovrin")" \
  "$(stat -c %s "$out/shared/dovrin")"
printf '%-34s %9s KiB %9s KiB\n' "peak RSS, empty batch" "$(median <"$out/rss_empty.static")" \
  "$(median <"$out/rss_empty.shared")"
printf '%-34s %9s KiB %9s KiB\n' "peak RSS, 2 records of 1000 bytes" \
  "$(median <"$out/rss_small.static")" "$(median <"$out/rss_small.shared")"
printf '%-34s %9s KiB %9s KiB\n' "private dirty, in the pause" "$private_static" "$private_shared"
printf '%-34s %9s KiB %9s KiB\n' "proportional set size, in the pause" "$pss_static" "$pss_shared"
printf '%-34s %10s us %10s us   (a program that only exits: %s us)\n' \
  "one run of an empty batch" "$(median <"$out/loop.static")" "$(median <"$out/loop.shared")" \
  "$(median <"$out/loop.exit_only")"

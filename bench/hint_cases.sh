#!/bin/bash
# What a dovrin-check says of each damaged batch in tests/fixtures/hints,
# and how long it takes: for each, its status, the lines it gives after
# the fault line, what it says of the checksums, and the median of RUNS
# whole-process runs. Give it the program to measure, this
# build's or an older one, to compare what each says.
#
#   bench/hint_cases.sh DOVRIN_CHECK [RUNS]
#
# Needs bash 5 (EPOCHREALTIME).
set -eu
check=${1:?usage: hint_cases.sh DOVRIN_CHECK [RUNS]}
runs=${2:-5}
fixtures=$(cd "$(dirname "$0")/../tests/fixtures/hints" && pwd)
[ -x "$check" ] || { echo "hint_cases.sh: $check cannot be run" >&2; exit 1; }
case $check in /*) ;; *) check=$PWD/$check ;; esac

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| batch | status | after the fault | checksums | median |"
echo "|---|---|---|---|---|"
for batch in "$fixtures"/*; do
  case $batch in *.expected | */README) continue ;; esac
  name=$(basename "$batch")
  status=0
  out=$(cd "$fixtures" && "$check" "$name") || status=$?
  said=$(printf '%s\n' "$out" | sed -n "s|^$name: ||p" |
         grep -v -e '^saved batch: ' -e 'good before the fault$' -e '^all good: ' \
                 -e '^fault at record ' -e '^checksums: ' -e '^record [0-9]*: its checksum' |
         paste -sd ';' -)
  sums=$(printf '%s\n' "$out" | sed -n "s|^$name: ||p" |
         grep -e '^checksums: ' -e '^record [0-9]*: its checksum' | paste -sd ';' -) || true
  : >"${TMPDIR:-/tmp}/hint-times.$$"
  for _ in $(seq "$runs"); do
    start=$EPOCHREALTIME
    (cd "$fixtures" && "$check" "$name" >/dev/null) || true
    end=$EPOCHREALTIME
    echo $(( ${end/./} - ${start/./} )) >>"${TMPDIR:-/tmp}/hint-times.$$"
  done
  time=$(median <"${TMPDIR:-/tmp}/hint-times.$$")
  rm -f "${TMPDIR:-/tmp}/hint-times.$$"
  printf '| %s | %s | %s | %s | %.1f ms |\n' "$name" "$status" "${said:-(nothing)}" "${sums:--}" \
    "$(awk -v t="$time" 'BEGIN { print t / 1000 }')"
done

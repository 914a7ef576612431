#!/bin/bash
# CI: the process tests once more, every dovrin run under valgrind memcheck.
# Any invalid access, use of uninitialised memory or definite/indirect leak
# in dovrin makes valgrind end the run with status 99, which the harness
# turns into a test failure. The stand-in rmails are not traced: they are
# not ours to check, and tracing them would only slow the run.
#
# The tests run as parallel gtest shards instead of through ctest, whose
# per-test timeout is set for native runs. Left out are the tests of what
# valgrind itself changes about a run, each for its reason below.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

cmake --preset default >/dev/null
cmake --build --preset default

tests=build/default/tests/process/dovrin_process_tests
shards=${VALGRIND_SHARDS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

export DOVRIN_TEST_WRAPPER="valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
--child-silent-after-fork=yes --track-fds=no --num-callers=30 --quiet"

not_under_valgrind=(
  # measures the real pause in seconds; valgrind's start-up eats the margin
  'pacing_real_pause.*'
  # valgrind adds LD_PRELOAD, PWD and its own variables to the environment
  # and keeps only the last of two entries with the same name
  'delivery_isolation.rmail_environment_is_exactly_dovrins'
  'broken_batch.environment_chooses_where_the_file_goes'
  # valgrind cannot start with descriptor 2 closed (it ends with 127)
  'delivery_isolation.rmail_inherits_only_descriptors_0_1_2'
  # valgrind runs posix_spawn's vfork as a fork, so a failed exec in the
  # child is no longer reported to dovrin as a failed start
  'delivery_search.first_entry_that_cannot_run_ends_the_search'
)
filter="-$(IFS=:; echo "${not_under_valgrind[*]}")"

started=$(date +%s)
pids=()
for ((i = 0; i < shards; ++i)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$tests" --gtest_filter="$filter" --gtest_brief=1 >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; ++i)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "---- shard $i failed:"
    cat "$logs/$i.log"
  fi
done
elapsed=$(($(date +%s) - started))

ran=$(cat "$logs"/*.log | grep -ho '^\[==========\] [0-9]* tests\? from' | awk '{s += $2} END {print s + 0}')
echo "valgrind memcheck: $ran process tests in $shards shards, ${elapsed}s, $([ $failed = 0 ] && echo clean || echo FAILED)"
exit $failed

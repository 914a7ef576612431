#!/bin/sh
# tests/ctest_skips.sh, which tests/run_all.sh ends with, on a JUnit file
# as ctest writes it: a GoogleTest test skipped with a reason of two lines
# and XML escapes in it, one skipped inside a trace, a passing test whose
# output holds a "Skipped" line, a script skipped with a "SKIP:" line, one
# skipped without a word, and one ctest does not run at all.
#
# Catches a summary that leaves a skipped test out, lists one that ran,
# loses or garbles its reason (or takes a trace for part of it), or says
# nothing of a test without one.
#
#   tests/shell/ctest_skips_test.sh CTEST_SKIPS RESULTS.xml EXPECTED
set -u
got=$("${1:?usage: $0 CTEST_SKIPS RESULTS.xml EXPECTED}" "${2:?}") || { echo "ctest_skips_test: $1 failed"; exit 1; }
want=$(cat "${3:?}")
if [ "$got" != "$want" ]; then
    printf 'ctest_skips_test: got:\n%s\nwant:\n%s\n' "$got" "$want"
    exit 1
fi
echo "ctest_skips_test: the summary lists every skipped test with its reason"

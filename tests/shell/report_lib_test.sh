#!/bin/sh
# The shared report of the package's scripted tests (tests/e2e/report_lib.sh)
# under each shell here: a case with problems reported as failed with each
# problem on a line of its own, a skip counted as neither, and the closing
# line and status that the test runners read.
#
# Catches a failed case counted as passed (a script that would close with
# "0 failed" and status 0 over a failure), a problem lost or run together
# with the next, or a closing line the runners do not read.
#
#   tests/shell/report_lib_test.sh REPORT_LIB
set -u
me=report_lib_test
lib=${1:?usage: $0 REPORT_LIB}
failed=0
for shell in sh dash bash; do
    command -v "$shell" >/dev/null 2>&1 || continue
    for table in pass fail; do
        # shellcheck disable=SC2016 # expanded by the shell under test
        got=$("$shell" -c '
            . "$1"
            report_case "first"
            report_skip "second" "not here"
            if [ "$2" = fail ]; then
                report_case "third" "status 1, want 0" "said: a  b"
            fi
            report_case "fourth"
            report_end demo
            echo "status $?"' "$shell" "$lib" "$table")
        if [ "$table" = fail ]; then
            want='ok - first
ok - second # SKIP not here
not ok - third
#   status 1, want 0
#   said: a  b
ok - fourth
demo: 2 passed, 1 failed
status 1'
        else
            want='ok - first
ok - second # SKIP not here
ok - fourth
demo: 2 passed, 0 failed
status 0'
        fi
        if [ "$got" != "$want" ]; then
            printf 'not ok - %s, %s\n--- got:\n%s\n--- want:\n%s\n' "$shell" "$table" "$got" "$want"
            failed=$((failed + 1))
        fi
    done
done
[ "$failed" -eq 0 ] && echo "$me: every shell reports alike"
[ "$failed" -eq 0 ]

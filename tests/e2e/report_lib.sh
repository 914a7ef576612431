# shellcheck shell=sh
# The report of a test script that runs a table of cases, one line a case
# in the TAP form ("ok - NAME", or "not ok - NAME" with each problem on a
# "#   " line under it) and a closing "ME: N passed, N failed" line, which
# the test runners read. Sourced by the package's scripted tests; plain
# POSIX shell, so any of them can use it.
#
# Owns the counters report_passed and report_failed. Failure: report_end
# returns 1 when any case failed.

report_passed=0
report_failed=0

# report_case NAME [PROBLEM...]: the case passed when no problem is given.
report_case() {
    report_name=$1
    shift
    if [ "$#" -gt 0 ]; then
        echo "not ok - $report_name"
        printf '#   %s\n' "$@"
        report_failed=$((report_failed + 1))
    else
        echo "ok - $report_name"
        report_passed=$((report_passed + 1))
    fi
}

# report_skip NAME WHY: a case that cannot run here, which is neither.
report_skip() {
    echo "ok - $1 # SKIP $2"
}

# report_end ME: the closing line; true when no case failed.
report_end() {
    echo "$1: $report_passed passed, $report_failed failed"
    [ "$report_failed" -eq 0 ]
}

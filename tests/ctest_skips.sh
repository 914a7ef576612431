#!/bin/sh
# The tests a ctest run skipped, each with the reason it gave, from the
# JUnit file ctest writes with --output-junit: one line "NAME: REASON" for
# each, after a line that counts them. A GoogleTest test gives its reason
# after its "Skipped" line (up to its traces), a script after "SKIP:"; one
# that gives none is said to give none.
#
#   tests/ctest_skips.sh RESULTS.xml
#
# Fails only when the file cannot be read.
set -eu
results=${1:?usage: $0 RESULTS.xml}
[ -r "$results" ] || { echo "$0: cannot read $results" >&2; exit 2; }
awk '
function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
}
function attribute(line, name,    rest) {
    if (!match(line, name "=\"[^\"]*\"")) return ""
    rest = substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 3)
    return unescape(rest)
}
function finish() {
    if (name == "" || !skipped) return
    if (status == "disabled") reason = "(disabled: ctest does not run it)"
    else if (reason == "") reason = "(it gave no reason" (mark == "" ? "" : ": " mark) ")"
    n++
    out[n] = name ": " reason
}
/<testcase / {
    name = attribute($0, "name"); status = attribute($0, "status")
    skipped = status == "notrun" || status == "disabled"
    reason = ""; mark = ""; in_reason = 0; in_output = 0
}
/<skipped / { mark = attribute($0, "message") }
/<\/testcase>/ { finish(); name = ""; next }
{
    line = $0
    if (sub(/.*<system-out>/, "", line)) in_output = 1
    if (!in_output) next
    ended = sub(/<\/system-out>.*/, "", line)
    line = unescape(line)
    if (in_reason) {
        if (line ~ /^\[  SKIPPED \]/ || line == "Google Test trace:") in_reason = 0
        else if (line != "") reason = reason (reason == "" ? "" : " ") line
    } else if (reason == "" && line ~ /: Skipped$/) {
        in_reason = 1
    } else if (reason == "" && match(line, /SKIP:? /)) {
        reason = substr(line, RSTART + RLENGTH)
    }
    if (ended) in_output = 0
}
END {
    print (n + 0) " test" (n == 1 ? "" : "s") " skipped" (n ? ":" : "")
    for (i = 1; i <= n; i++) print "  " out[i]
}
' "$results"

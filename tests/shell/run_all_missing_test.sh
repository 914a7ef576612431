#!/bin/sh
# tests/run_all.sh on a machine without what it needs: cmake, ninja, g++
# or GoogleTest missing, alone or together. Its PATH here holds stand-ins
# only, and the stand-in cmake records that it ran and fails, so nothing
# is ever built from here.
#
# Catches a test command that goes on to the build anyway (and ends in
# CMake's "unable to find a build program" or ctest's "No tests were
# found!!!"), names what is missing in more than one line or not at all,
# leaves a missing piece out, or ends with status 0.
#
#   tests/shell/run_all_missing_test.sh RUN_ALL
#
# Works in a scratch directory below the current one, removed at the end.
set -u
me=run_all_missing_test
run_all=${1:?usage: $0 RUN_ALL}
work=$(mktemp -d "$PWD/$me.XXXXXX") || exit 2
trap 'rm -rf -- "$work"' EXIT
passed=0 failed=0

# stand_ins DIR NAME...: DIR holding dirname, which the script needs first,
# and a stand-in for each NAME: g++ that fails (no GoogleTest headers),
# g++-real (the machine's, which finds them), ninja, and cmake, which notes
# that it ran.
stand_ins() {
    d=$1
    shift
    mkdir "$d" && ln -s "$(command -v dirname)" "$d/dirname" || return 1
    for n; do
        case $n in
        cmake) printf '#!/bin/sh\n: >"%s/cmake-ran"\nexit 1\n' "$work" >"$d/cmake" ;;
        ninja) printf '#!/bin/sh\nexit 0\n' >"$d/ninja" ;;
        g++) printf '#!/bin/sh\nexit 1\n' >"$d/g++" ;;
        g++-real) ln -s "$(command -v g++)" "$d/g++" ;;
        esac
    done
    chmod 755 "$d"/* 2>/dev/null
    return 0
}

# NAME | stand-ins | what the one line must name (a pattern)
i=0
while IFS='|' read -r name tools want; do
    i=$((i + 1))
    if [ -z "$name" ]; then continue; fi
    case " $tools " in
    *' g++-real '*)
        if ! command -v g++ >/dev/null 2>&1; then
            echo "ok - $name # SKIP no g++ here"
            continue
        fi
        ;;
    esac
    # shellcheck disable=SC2086 # the stand-ins are words
    stand_ins "$work/bin$i" $tools || { echo "not ok - $name: set-up failed"; failed=$((failed + 1)); continue; }
    rm -f "$work/cmake-ran"
    PATH=$work/bin$i "$run_all" >"$work/out" 2>"$work/err"
    rc=$?
    problems=
    [ "$rc" -ne 0 ] || problems="$problems
#   status 0"
    [ ! -e "$work/cmake-ran" ] || problems="$problems
#   it ran cmake"
    [ ! -s "$work/out" ] || problems="$problems
#   standard output: $(cat "$work/out")"
    lines=$(wc -l <"$work/err")
    err=$(cat "$work/err")
    # shellcheck disable=SC2254 # the table's patterns are patterns
    case $err in
    $want) [ "$lines" -eq 1 ] || problems="$problems
#   $lines lines on standard error: $err" ;;
    *) problems="$problems
#   standard error: $err
#   want:           $want" ;;
    esac
    if [ -n "$problems" ]; then
        echo "not ok - $name$problems"
        failed=$((failed + 1))
    else
        echo "ok - $name"
        passed=$((passed + 1))
    fi
done <<EOF
ninja missing|cmake g++-real|*: cannot build and test: missing ninja (ninja-build); on Debian, apt-get install the packages named
GoogleTest missing|cmake ninja g++|*: cannot build and test: missing GoogleTest (libgtest-dev libgmock-dev); on Debian, apt-get install the packages named
everything missing, in one line||*: cannot build and test: missing cmake (cmake) ninja (ninja-build) g++ (g++); on Debian, apt-get install the packages named
ninja and GoogleTest missing|cmake g++|*: cannot build and test: missing ninja (ninja-build) GoogleTest (libgtest-dev libgmock-dev); on Debian, apt-get install the packages named
EOF
echo "$me: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

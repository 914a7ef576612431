#!/bin/sh
# The wrapper's reader of /etc/default/dovrin (dovrin_read_default in
# debian/spool.sh) against the table of cases that dovrin-check's reader is
# held to as well, under /bin/sh and under every other shell of dash and
# bash there is, since the wrapper runs under whichever /bin/sh the system
# has.
#
# Catches a reader that takes a line the table refuses or refuses one it
# takes, answers with another spool, line or complaint than dovrin-check
# does, runs anything written in the file, or reads any of its standard
# input (the wrapper's standard input is the batch).
#
#   tests/shell/defaults_reader_test.sh SPOOL_SH CASES
#
# Works in a scratch directory below the current one, removed at the end.
set -u
me=defaults_reader_test
spool_sh=${1:?usage: $0 SPOOL_SH CASES}
cases=${2:?usage: $0 SPOOL_SH CASES}
case $spool_sh in /*) ;; *) spool_sh=$PWD/$spool_sh ;; esac
work=$(mktemp -d "$PWD/$me.XXXXXX") || exit 2
trap 'rm -rf -- "$work"' EXIT
trap 'exit 2' INT TERM HUP
file=$work/dir/default
mkdir "$work/dir" "$work/cwd" || exit 2
# What stands for the batch on the reader's standard input.
printf 'batch: %s\n' 1 2 3 4 5 6 7 8 9 >"$work/input"

shells=/bin/sh
seen=$(readlink -f /bin/sh)
for s in dash bash; do
    p=$(command -v "$s") || continue
    r=$(readlink -f "$p")
    case " $seen " in *" $r "*) continue ;; esac
    seen="$seen $r"
    shells="$shells $p"
done

passed=0 failed=0 skipped=0
uid=$(id -u)

# replace_file TEXT: TEXT with each FILE in it put as the file's name.
replace_file() {
    r_in=$1 r_out=
    while :; do
        case $r_in in
        *FILE*) r_out=$r_out${r_in%%FILE*}$file; r_in=${r_in#*FILE} ;;
        *) break ;;
        esac
    done
    printf '%s' "$r_out$r_in"
}

# make_place STATE ARGUMENT: puts in the file's place what the case says.
make_place() {
    chmod -R u+rwx "$work/dir" 2>/dev/null
    rm -rf -- "$file" "$work/dir/target"
    case $1 in
    text) printf '%b' "$2" >"$file" ;;
    empty) : >"$file" ;;
    link) printf '%b' "$2" >"$work/dir/target" && ln -s target "$file" ;;
    unreadable) printf '%b' "$2" >"$file" && chmod 000 "$file" ;;
    padded)
        { printf 'DOVRIN=/srv/dovrin\n'; head -c $(($2 - 20)) /dev/zero | tr '\000' '#'; printf '\n'; } >"$file"
        ;;
    absent) ;;
    dangling) ln -s nowhere "$file" ;;
    directory) mkdir "$file" ;;
    *) return 1 ;;
    esac
}

# One case under every shell.
run_case() {
    if [ "$state" = unreadable ] && [ "$uid" -eq 0 ]; then
        echo "ok - $name # SKIP as root every file can be read"
        skipped=$((skipped + 1))
        return
    fi
    want=$(replace_file "$(printf '%b' "$want_answer")")
    for shell in $shells; do
        if ! make_place "$state" "$argument"; then
            echo "not ok - $name: the table has no state \"$state\""
            failed=$((failed + 1))
            return
        fi
        rm -f -- "$work/cwd/ran"
        got=$(cd "$work/cwd" && {
            "$shell" -c '
. "$1" || exit 9
if dovrin_read_default "$2"; then
    if [ "$dovrin_origin" = line ]; then
        printf "spool %s, line %s" "$dovrin_spool" "$dovrin_line"
    else
        [ "$dovrin_spool" = "$dovrin_default_spool" ] || printf "(spool %s, not the default) " "$dovrin_spool"
        printf "default, %s" "$dovrin_origin"
    fi
else
    printf "refused %s" "$dovrin_why"
fi' sh "$spool_sh" "$file"
            cat >"$work/rest"
        } <"$work/input")
        problems=
        [ "$got" = "$want" ] || problems="$problems
#   got:  $got
#   want: $want"
        cmp -s "$work/rest" "$work/input" || problems="$problems
#   the reader read from its standard input"
        [ ! -e "$work/cwd/ran" ] || problems="$problems
#   a command written in the file ran"
        if [ -n "$problems" ]; then
            echo "not ok - $name [$shell]$problems"
            failed=$((failed + 1))
            return
        fi
    done
    echo "ok - $name"
    passed=$((passed + 1))
}

name='' state='' argument='' want_answer=''
while IFS= read -r line || [ -n "$line" ]; do
    case $line in
    '' | '#'*) continue ;;
    'case '*) name=${line#case } state='' argument='' want_answer='' ;;
    'want '*)
        want_answer=${line#want }
        run_case
        name=
        ;;
    *)
        state=${line%% *}
        argument=
        case $line in *' '*) argument=${line#* } ;; esac
        ;;
    esac
done <"$cases"

echo "$me: $passed passed, $failed failed, $skipped skipped (shells: $shells)"
[ "$passed" -gt 0 ] && [ "$failed" -eq 0 ]

#!/bin/sh
# dovrin.exe as its caller on Linux sees it: the batch through a Unix pipe,
# the exit status as wine hands it over, and a broken batch on drive D:
# (the base directory on another drive than the one dovrin starts on).
# Arguments: the wine runner, dovrin.exe, the stand-in rmail.exe, and the
# folder that is drive D:.
set -u
. "$(dirname "$0")/from_linux.sh"

good='0000006 abcd alice
hello
'
rest='00x0005 abcd bob
hello0000001 0000 carol
x'
# The pipe itself matters: wine reads the end of a Unix pipe as a read of
# nothing, which must end the input rather than be read again for ever.
printf '%s%s' "$good" "$rest" |
  WINEPATH="D:\\$name\\bin" DOVRIN="D:\\$name\\spool" RMAIL_RECORD_DIR="D:\\$name\\records" \
  "$run" "$dovrin" 2>"$scratch/stderr"
status=$?
[ "$status" -eq 33 ] || fail "status $status, want 33"
set -- "$scratch"/spool/Errors/Er*
[ $# -eq 1 ] && [ -f "$1" ] || fail "want one broken batch in D:\\$name\\spool\\Errors, have: $*"
printf 'Error: Header line corrupted (bad length)\n%s' "$rest" > "$scratch/want"
cmp "$1" "$scratch/want" || fail "saved file differs"
printf 'dovrin: Sleeping\r\ndovrin: Idle\r\ndovrin: Regular priority\r\n' > "$scratch/want_stderr"
cmp "$scratch/stderr" "$scratch/want_stderr" || fail "standard error differs"
# Both mailers have written their records before the folder goes.
mailers_done 2 || fail "want two mailers"

# No rmail anywhere, postmaster cannot be told either: 44.
printf '%s' "$good" | WINEPATH= DOVRIN="D:\\$name\\spool" "$run" "$dovrin" 2>"$scratch/stderr"
status=$?
[ "$status" -eq 44 ] || fail "status $status without rmail, want 44"
printf "Can't mail!\r\nCan't mail to postmaster!\r\n" > "$scratch/want_stderr"
cmp "$scratch/stderr" "$scratch/want_stderr" || fail "standard error without rmail differs"
echo ok

#!/bin/sh
# The operator's log of dovrin.exe as wine shows it: with its event-log
# channel on, wine writes the text of each warning event to the program's
# standard error, which is ours here (a Windows-side driver would not see
# it: wine keeps the Unix standard error for its own messages).
# Arguments: the wine runner, dovrin.exe, the stand-in rmail.exe, and the
# folder that is drive D:.
set -u
. "$(dirname "$0")/from_linux.sh"

# Catches a mailer's 32-bit exit code (an exception's NTSTATUS) logged
# widened with its sign, or cut to fewer bits; and a mailer that ended so
# before the end of its pause taken as having its message.
#
# One record whose mailer reads it and ends as an access violation does
# (0xC0000005); the test build's pause is given time enough for that end to
# be seen at the end of the pause. Postmaster's mailer ends well.
printf '0000001 abcd r1\nm' |
  WINEPATH="D:\\$name\\bin" DOVRIN="D:\\$name\\spool" RMAIL_RECORD_DIR="D:\\$name\\records" \
  RMAIL_EXIT_STATUS=3221225477 RMAIL_ONLY_FOR=r1 DOVRIN_TEST_PAUSE_MS=300 \
  DOVRIN_WINEDEBUG=-all,warn+eventlog \
  "$run" "$dovrin" 2>"$scratch/stderr"
status=$?
[ "$status" -eq 33 ] || fail "status $status, want 33"
grep 'warn:eventlog' "$scratch/stderr" | sed 's/^.*ReportEventW L"//; s/"$//' >"$scratch/logged"
[ "$(wc -l <"$scratch/logged")" -eq 2 ] || fail "want two warnings logged, have: $(cat "$scratch/logged")"
head -n 1 "$scratch/logged" | grep -Eqx 'dovrin\[[0-9]+\]: mailer for record 1 exited with status 3221225477' ||
  fail "logged: $(cat "$scratch/logged")"
tail -n 1 "$scratch/logged" | grep -Eq "^dovrin\[[0-9]+\]: batch failed: Can't send; 0 records delivered before it; status 33; " ||
  fail "logged: $(cat "$scratch/logged")"
mailers_done 2 || fail "want the record's mailer and postmaster's"
echo ok

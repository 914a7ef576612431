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
# widened with its sign, or cut to fewer bits.
#
# Ten records whose mailers all end as an access violation does
# (0xC0000005): whichever one the ten-outstanding wait collects is logged.
batch=
for i in 1 2 3 4 5 6 7 8 9 10; do batch="${batch}0000001 abcd r$i
m"; done
printf '%s' "$batch" |
  WINEPATH="D:\\$name\\bin" DOVRIN="D:\\$name\\spool" RMAIL_RECORD_DIR="D:\\$name\\records" \
  RMAIL_EXIT_STATUS=3221225477 DOVRIN_WINEDEBUG=-all,warn+eventlog \
  "$run" "$dovrin" 2>"$scratch/stderr"
status=$?
[ "$status" -eq 0 ] || fail "status $status, want 0"
grep 'warn:eventlog' "$scratch/stderr" | sed 's/^.*ReportEventW L"//; s/"$//' >"$scratch/logged"
[ "$(wc -l <"$scratch/logged")" -eq 1 ] || fail "want one warning logged, have: $(cat "$scratch/logged")"
grep -Eqx 'dovrin\[[0-9]+\]: mailer for record [0-9]+ exited with status 3221225477' \
  "$scratch/logged" || fail "logged: $(cat "$scratch/logged")"
mailers_done 10 || fail "want ten mailers"
echo ok

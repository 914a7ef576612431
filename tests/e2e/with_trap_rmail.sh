#!/usr/bin/env bash
# Runs a command with a trap in place of the machine's own rmail, in
# /usr/bin and /usr/sbin (and /bin and /sbin where /usr is not merged): a
# test that reaches the system's mailer calls the trap instead, which
# records the call and fails, and then so does this script, naming each
# call. An rmail that is there already (exim's, postfix's) is moved aside
# for the time and put back, and the traps removed, however the command
# ends.
#
#   tests/e2e/with_trap_rmail.sh COMMAND [ARG...]     (as root)
#
# Status: the command's, or 1 when any trap was called.
set -u -o pipefail
me=with_trap_rmail
if [[ $(id -u) -ne 0 ]]; then
    echo "$me: must run as root: it puts a program into /usr/bin and /usr/sbin" >&2
    exit 2
fi
(($#)) || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
log=$(mktemp /var/tmp/dovrin-trap-rmail.XXXXXX) || exit 2
# Mailers may run as other users.
chmod 666 "$log"
marker="dovrin trap rmail $$"
dirs=()
restore() {
    for d in "${dirs[@]}"; do
        if grep -qs -- "$marker" "$d/rmail"; then rm -f -- "$d/rmail"; fi
        [[ -e $d/rmail.dovrin-trap-saved || -L $d/rmail.dovrin-trap-saved ]] || continue
        # Whatever put another rmail there meanwhile (a package) is left be.
        if [[ -e $d/rmail || -L $d/rmail ]]; then
            echo "$me: $d/rmail changed while the trap was in place; the one moved aside is $d/rmail.dovrin-trap-saved" >&2
        else
            mv -- "$d/rmail.dovrin-trap-saved" "$d/rmail"
        fi
    done
    rm -f -- "$log"
}
trap restore EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
for d in /usr/bin /usr/sbin /bin /sbin; do
    # Where /usr is merged, /bin and /sbin are the same directories.
    [[ -d $d && ! -L $d ]] || continue
    dirs+=("$d")
    if [[ -e $d/rmail || -L $d/rmail ]]; then
        mv -- "$d/rmail" "$d/rmail.dovrin-trap-saved" || exit 2
    fi
    printf '#!/bin/sh\n# %s\nprintf "%%s called by %%s with: %%s\\n" "$0" "$(id -un)" "$*" >> %s\nexit 75\n' \
        "$marker" "$log" >"$d/rmail" || exit 2
    chmod 755 "$d/rmail"
done
for d in /usr/bin /bin /usr/sbin /sbin; do
    [[ ! -d $d ]] || grep -qs -- "$marker" "$d/rmail" ||
        { echo "$me: $d/rmail is not the trap" >&2; exit 2; }
done

"$@"
status=$?
if [[ -s $log ]]; then
    echo "$me: the machine's own rmail was called:" >&2
    cat "$log" >&2
    status=1
fi
exit "$status"

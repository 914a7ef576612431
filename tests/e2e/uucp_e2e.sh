#!/usr/bin/env bash
# End-to-end test of the dovrin package under the real transport and the real
# mail system: the .deb is installed with dpkg, Taylor UUCP's uuxqt runs the
# packaged wrapper on hand-made execution requests, and exim's rmail delivers
# the messages into local mailboxes. At the end the package is purged.
#
#   tests/e2e/uucp_e2e.sh dovrin_VERSION_ARCH.deb   (as root; DOVRIN_E2E_DEB
#                                                   may name the package instead)
#
# Needs root: it installs Debian's uucp and exim4-daemon-light when they are
# missing, installs and purges the dovrin package, adds two users, an entry to
# UUCP's sys file and a macro to exim's configuration; for one run it takes
# exim's configuration away, for another it makes exim wait before reading a
# message. Everything it adds or moves is put back when it ends (trap on EXIT); set DOVRIN_E2E_KEEP=1 to keep it for
# a look. Not as root it skips. It refuses to run where dovrin is installed
# already or /var/spool/dovrin exists: it could not leave them as they were.
# tests/e2e/uucp_lib.sh, which the package's autopkgtest shares, holds the
# machinery and the cases that both run.
#
# dovrin pauses 3 s after each delivered message; a full run delivers about
# twenty messages and takes about two minutes (plus the install on a new
# machine).
#
# Environment:
#   DOVRIN_E2E_DEB     the package, when no argument is given
#   DOVRIN_E2E_TMP     where the scratch directory goes (default /var/tmp)
#   DOVRIN_E2E_KEEP    1: leave users, files, package and configuration in place

set -u -o pipefail

me=uucp_e2e
if [[ $(id -u) -ne 0 ]]; then
    echo "$me: SKIP: must run as root (installs packages, adds users, edits /etc/uucp and exim's configuration)"
    exit 0
fi

deb=${1:-${DOVRIN_E2E_DEB:-}}
if [[ -z $deb ]]; then
    echo "usage: $0 PATH-TO-dovrin.deb" >&2
    exit 2
fi
if [[ ! -f $deb ]] || [[ $(dpkg-deb --field "$deb" Package 2>/dev/null) != dovrin ]]; then
    echo "$me: not a dovrin package: $deb" >&2
    exit 2
fi
deb=$(realpath -- "$deb")

# shellcheck source=tests/e2e/uucp_lib.sh
. "$(dirname "$0")/uucp_lib.sh"
uucp_lock

# The package is installed and purged here. Where it is installed already, or
# its spool or program directory exists, that would not leave them as they were.
pkg_status() { dpkg-query -W -f='${db:Status-Status}' dovrin 2>/dev/null; }
case $(pkg_status) in
'' | not-installed | config-files) ;;
*) die "the dovrin package is installed ($(pkg_status)); this test installs and purges its own (dpkg --purge dovrin first)" ;;
esac
for d in "$base" "${program%/*}" /var/lib/dovrin; do
    [[ -e $d || -L $d ]] && die "$d exists; this test would not leave it as it is (move it away first)"
done

uucp_make_work
uucp_setup

# --- the package --------------------------------------------------------------
# Installed with dpkg as an administrator would: it brings the wrapper, the
# program behind it, /etc/default/dovrin and the spool directory. Purged when
# the test ends; the spool did not exist before.
dpkg_install() {
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; die "dpkg -i $deb failed"; }
}
push_undo rm -rf -- "$base" /var/lib/dovrin
push_undo dpkg --purge dovrin
# What the package brings and was not there before: all of it has to go with
# the purge (directories that other packages share stay).
new_paths=()
while IFS= read -r p; do
    p=/${p#./}
    p=${p%/}
    [[ $p == / || -e $p ]] || new_paths+=("$p")
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
dpkg_install

problems=()
[[ $(stat -c '%U:%G %a' "$base" 2>/dev/null) == "uucp:uucp 700" ]] ||
    problems+=("$base: '$(stat -c '%U:%G %a' "$base" 2>&1)', want 'uucp:uucp 700'")
[[ -z $(find "$base" -mindepth 1 ! -path "$base/out" ! -path "$base/out/*" 2>/dev/null) ]] || problems+=("$base is not empty")
[[ $(stat -c '%U:%G %a' /var/lib/dovrin/held 2>/dev/null) == "uucp:uucp 700" ]] ||
    problems+=("/var/lib/dovrin/held, for the wrapper's stamps: '$(stat -c '%U:%G %a' /var/lib/dovrin/held 2>&1)', want 'uucp:uucp 700'")
[[ $(head -c 9 "$wrapper" 2>/dev/null) == '#!/bin/sh' && -x $wrapper ]] || problems+=("$wrapper is not the wrapper script")
[[ $(readlink -f /usr/libexec/dovrin/dovrin) == "$wrapper" ]] || problems+=("/usr/libexec/dovrin/dovrin is not $wrapper")
[[ -x $program && $(head -c 4 "$program") == $'\x7fELF' ]] || problems+=("no program $program")
grep -qxF /etc/default/dovrin < <(dpkg-query -W -f='${Conffiles}' dovrin | awk '{ print $1 }') ||
    problems+=("/etc/default/dovrin is not a conffile")
grep -qx 'DOVRIN=/var/spool/dovrin' /etc/default/dovrin || problems+=("/etc/default/dovrin has no DOVRIN=/var/spool/dovrin")
for f in /usr/share/man/man8/dovrin.8.gz /usr/share/doc/dovrin/README.Debian.gz /usr/share/doc/dovrin/copyright; do
    [[ -f $f ]] || problems+=("no $f")
done
[[ -s $work/dpkg.log ]] && grep -q '^dovrin:' "$work/dpkg.log" && problems+=("the install said: $(grep '^dovrin:' "$work/dpkg.log")")
if ((${#problems[@]})); then
    not_ok "install: dpkg -i made the wrapper, the program behind it, the default file and a private spool for uucp" "${problems[@]}"
else
    ok "install: dpkg -i made $wrapper (also /usr/libexec/dovrin/dovrin), $program, the conffile /etc/default/dovrin and $base (uucp:uucp, 0700)"
fi

# An administrator's own owner and mode survive a reinstall, which runs the
# configure step again, with a warning that the wrapper refuses them; put
# back for the cases below.
chown root:uucp "$base" && chmod 2770 "$base" || die "chmod $base"
dpkg_install
got=$(stat -c '%U:%G %a' "$base")
said=$(grep '^dovrin:' "$work/dpkg.log")
if [[ $got == "root:uucp 2770" && $said == "dovrin: warning: the spool directory $base (from line "*") belongs to root, not to uucp"*"chown uucp:uucp $base and chmod go-w $base" ]]; then
    ok "reinstall: the spool keeps the owner and mode an administrator gave it, with a warning naming the fix"
else
    not_ok "reinstall: the spool's owner or mode changed, or no warning" "got '$got', want 'root:uucp 2770'" "said: $said"
fi
# chmod keeps a directory's set-group-ID bit unless told to clear it.
chown uucp:uucp "$base" && chmod 0700 "$base" && chmod g-s "$base" || die "chmod $base"

# The whole set-up: dovrin among the commands; uuxqt's default command path
# finds the wrapper in /usr/sbin, and rmail there too.
uucp_sys_entry "commands rmail dovrin"

# =============================================================================
case_clean_batch "case 1" 0001

# =============================================================================
# A set-up that is wrong before anything was delivered: the wrapper refuses
# with 75, uuxqt keeps the job, and once mended the next run delivers it.
case_retry_later "spool missing" 0011 "rm -r -- $base" "dpkg-reconfigure dovrin" \
    "dovrin: the spool directory $base (from line * of /etc/default/dovrin) does not exist: if that is the place, run dpkg-reconfigure dovrin as root to make it*"
case_retry_later "spool made by hand with the wrong owner" 0012 \
    "rm -r -- $base && install -d -m 755 $base" "chown uucp:uucp $base && chmod 700 $base" \
    "dovrin: the spool directory $base (from line * of /etc/default/dovrin) belongs to root, not to uucp, who runs dovrin: chown uucp $base*"
case_retry_later "rmail not on the command path" 0013 \
    "uucp_sys_entry 'commands rmail dovrin' 'command-path /usr/libexec/dovrin /bin /usr/bin'" \
    "uucp_sys_entry 'commands rmail dovrin'" \
    "dovrin: no rmail along PATH (/usr/libexec/dovrin:/bin:/usr/bin): name its directory, /usr/sbin, in the command-path line of system $remote in /etc/uucp/sys, or leave that line out"

# The set-up of the first release, the wrapper's directory first in the
# command path, goes on working.
uucp_sys_entry "commands rmail rnews dovrin" "command-path /usr/libexec/dovrin /bin /usr/bin /usr/local/bin /usr/sbin"
case_clean_batch "the first release's set-up" 0014
uucp_sys_entry "commands rmail dovrin"

# =============================================================================
case_broken_batch "case 2" 0002
a=${users[0]} b=${users[1]}

# Recovery: the saved file without its first line is the rest of the batch
# from the failed record on. Mend the length field, feed it back.
if [[ -n $broken ]]; then
    tail -n +2 "$broken" | sed "1s/^.......//;1s/^/${good_hdr3:0:7}/" >"$work/batch3"
    cat "$(rec "${rest_recs[0]}")" "$(rec "${rest_recs[1]}")" | cmp -s - "$work/batch3" ||
        not_ok "recovery: the saved rest with a mended length field is not the original rest of the batch"
    submit 0003 "$work/batch3" erin
    t0=$SECONDS
    if run_uuxqt "recovery"; then
        echo "# recovery: uuxqt ran for $((SECONDS - t0)) s"
        wait_mail "/var/mail/$a" 1 "/var/mail/$b" 1
        check_mailbox "recovery" "$a" "${rest_recs[1]}"
        check_mailbox "recovery" "$b" "${rest_recs[0]}"
        log=$(new_part "$uulog")
        if grep -qF "Executing $job_x (dovrin)" <<<"$log" && ! grep -q "Exit status" <<<"$log" &&
            [[ -z $(find "$spool/$remote" -type f) ]]; then
            ok "recovery: the re-fed batch ran with status 0 and the job was deleted"
        else
            not_ok "recovery: uuxqt's log" "$log"
        fi
    fi
fi

# =============================================================================
# A mailer that fails at once. With its configuration gone for one run,
# exim's rmail exits 1 before it reads anything: the first message was not
# taken, so dovrin must save the whole batch ("Can't send"), and uuxqt keep
# the job in .Failed. Ending with 0 would tell uuxqt to delete a batch of
# which nothing was delivered. Postmaster's rmail is the same exim, and
# fails the same way: nobody is told of the saved batch, so the status is
# 44 ("Can't mail to postmaster!"), not 33.
exim_conf=$(exim4 -bP configure_file 2>/dev/null | sed 's/^configure_file = //')
[[ -f $exim_conf ]] || die "cannot find exim's configuration file"
record c5r1 kim "$a" 33
record c5r2 lee "$a" 33
record c5r3 max "$b" 33
cat "$(rec c5r1)" "$(rec c5r2)" "$(rec c5r3)" >"$work/batch5"
before=$(saved_files)
submit 0005 "$work/batch5" kim
push_undo sh -c "[ ! -e '$exim_conf.dovrin-e2e' ] || mv -f -- '$exim_conf.dovrin-e2e' '$exim_conf'"
mv -- "$exim_conf" "$exim_conf.dovrin-e2e" || die "cannot move $exim_conf away"
run_uuxqt "failing rmail"
mv -- "$exim_conf.dovrin-e2e" "$exim_conf" || die "cannot put $exim_conf back"
mail_timeout=3 wait_mail "/var/mail/$a" 1
log=$(new_part "$uulog")
new=$(comm -13 <(printf '%s\n' "$before") <(saved_files) | sed '/^$/d')
problems=()
grep -q "ERROR: Execution: Exit status 44\$" <<<"$log" || problems+=("uuxqt's log shows no exit status 44:" "$log")
if [[ $(wc -l <<<"$new") -ne 1 || -z $new ]]; then
    problems+=("want one new broken-batch file, got: ${new:-none}")
elif ! cmp -s "$new" <(printf "Error: Can't send\n"; cat "$work/batch5"); then
    problems+=("$new is not \"Error: Can't send\" and the whole batch:" "$(head -c 300 "$new" | cat -A | head -n 3)")
fi
[[ -f $spool/.Failed/$remote/D./$job_d ]] || problems+=("the job is not in .Failed")
n=$(($(new_count "/var/mail/$a") + $(new_count "/var/mail/$b")))
[[ $n -eq 0 ]] || problems+=("$n messages were delivered by an rmail without its configuration")
if ((${#problems[@]})); then
    not_ok "failing rmail (exim without its configuration): status 44, the whole batch saved" "${problems[@]}"
else
    ok "failing rmail (exim without its configuration): status 44, postmaster's rmail failing too, the whole batch saved in ${new##*/}"
fi
# The notice could not go out either (the same rmail); this test's own
# saved file is not kept for the purge below.
[[ -n $new ]] && rm -f -- "$new"
rm -rf -- "${spool:?}/.Failed/$remote"

# =============================================================================
# An end request mid-body, with the system's own rmail: exim's rmail is
# setuid root and takes the Debian-exim identity before it reads, so dovrin,
# running as uucp, cannot kill it. A SIGTERM while a 1 MiB body is in the
# pipe is held, and the body written on while exim takes it: the message
# must be delivered whole, and dovrin end by SIGTERM. For this run exim
# waits 5 s before it reads the message (acl_not_smtp_start), so dovrin is
# surely blocked mid-body, the pipe full; 5 s is within the 10 s dovrin
# gives a mailer that takes nothing after the request.
# exim_with LINE / exim_back: a line more in exim's configuration, and back.
exim_with() {
    if [[ -e $macros ]]; then cp -p -- "$macros" "$work/macros.before"; else rm -f -- "$work/macros.before"; fi
    push_undo update-exim4.conf
    push_undo sh -c "if [ -e '$work/macros.before' ]; then cp -p -- '$work/macros.before' '$macros'; else rm -f -- '$macros'; fi"
    printf '%s\n%s\n%s\n' "$block_begin" "$1" "$block_end" >>"$macros"
    update-exim4.conf || die "update-exim4.conf"
}
exim_back() {
    if [[ -e $work/macros.before ]]; then cp -p -- "$work/macros.before" "$macros"; else rm -f -- "$macros"; fi
    update-exim4.conf || die "update-exim4.conf"
}
if [[ -n $(exim4 -bP acl_not_smtp_start 2>/dev/null | sed -n 's/^acl_not_smtp_start = *//p') ]]; then
    echo "ok - SIGTERM mid-body with exim's rmail # SKIP exim's configuration sets acl_not_smtp_start already"
else
    record c6r1 nina "$a" 17000
    exim_with "acl_not_smtp_start = warn delay = 5s"
    rm -f -- "/var/mail/$a"
    since_now "/var/mail/$a"
    setpriv --reuid=uucp --regid=uucp --init-groups env -i PATH=/usr/sbin:/usr/bin:/bin \
        "$wrapper" <"$(rec c6r1)" 2>"$work/err6" &
    pid=$!
    # Until the wrapper has become the program and the program's rmail has
    # taken exim's identity.
    rmail_uid=
    for ((i = 0; i < 100; i++)); do
        if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$program" ]]; then
            rmail_pid=$(pgrep -P "$pid" | head -n 1)
            [[ -n $rmail_pid ]] && rmail_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$rmail_pid/status" 2>/dev/null)
            [[ -n $rmail_uid && $rmail_uid != "$(id -u uucp)" ]] && break
        fi
        sleep 0.05
    done
    sleep 0.5
    blocked_in=$(cat "/proc/$pid/wchan" 2>/dev/null)
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    exim_back
    wait_mail "/var/mail/$a" 1
    n=$(new_count "/var/mail/$a")
    body=$(stat -c %s "$work/rec/c6r1.body")
    problems=()
    [[ -n $rmail_uid && $rmail_uid != "$(id -u uucp)" ]] || problems+=("exim's rmail never ran under an identity of its own (uid '$rmail_uid')")
    [[ $rc -eq 143 ]] || problems+=("dovrin ended with status $rc, want death by SIGTERM (143)")
    delivered="the whole message delivered"
    if [[ $n -eq 0 ]]; then
        problems+=("nothing delivered: the body was not written on after the request")
    else
        got=$(sed '1,/^$/d' "/var/mail/$a" | sed '$d' | wc -c)
        [[ $n -eq 1 ]] && sed '1,/^$/d' "/var/mail/$a" | sed '$d' | cmp -s - "$work/rec/c6r1.body" ||
            problems+=("a cut message was delivered: $got of the $body bytes of its body ($n messages)")
    fi
    if ((${#problems[@]})); then
        not_ok "SIGTERM mid-body with exim's rmail (uid $rmail_uid; dovrin was in $blocked_in): the message whole, dovrin ended by SIGTERM" \
            "${problems[@]}" "dovrin's standard error: $(head -c 300 "$work/err6")"
    else
        ok "SIGTERM mid-body with exim's rmail (uid $rmail_uid; dovrin was in $blocked_in): $delivered, dovrin ended by SIGTERM"
    fi
fi

# =============================================================================
# Purge. A saved batch is mail not yet delivered: the spool stays while it
# holds one (here case 2's file), and the purge says so. Emptied and the
# package installed again, the spool goes with the purge, as do the program
# and the wrapper.
purge() {
    dpkg --purge dovrin >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; die "dpkg --purge dovrin failed"; }
}
purge
problems=()
[[ -z $(pkg_status) || $(pkg_status) == not-installed ]] || problems+=("package state '$(pkg_status)' after the purge")
for f in "${new_paths[@]}" /var/lib/dovrin; do
    [[ -e $f || -L $f ]] && problems+=("$f is still there")
done
if [[ -n ${broken:-} ]]; then
    [[ -f $broken ]] || problems+=("the saved batch $broken went with the purge")
    [[ $(stat -c '%U:%G %a' "$base" 2>/dev/null) == "uucp:uucp 700" ]] || problems+=("$base: '$(stat -c '%U:%G %a' "$base" 2>&1)'")
    grep -qxF "dovrin: saved batches kept in $base/Errors: 1" "$work/dpkg.log" ||
        problems+=("the purge did not say what it kept: $(grep '^dovrin:' "$work/dpkg.log")")
fi
if ((${#problems[@]})); then
    not_ok "purge with a saved batch in the spool" "${problems[@]}"
else
    ok "purge: the ${#new_paths[@]} paths the package brought are gone${broken:+; the spool with the saved batch kept, and said so}"
fi
# The saved file delivered and removed, the Errors directory dovrin made is
# left empty: that spool holds no mail and goes with the purge.
[[ -n ${broken:-} ]] && rm -f -- "$broken"
dpkg_install
purge
if [[ -e $base ]]; then
    not_ok "purge: the spool without a saved batch is still there" "$(find "$base" -printf '%p %M %u\n')"
else
    ok "purge: the spool without a saved batch is removed${broken:+, its empty Errors directory with it}"
fi

finish

#!/usr/bin/env bash
# The package's wrapper, /usr/sbin/dovrin, as built into the .deb, on every
# set-up it must refuse and the ones it must let through: the spool missing,
# a link, a file, another user's, open to group or others, closed to its
# owner, several faults at once; its Errors the same, a dangling link
# included; rmail not along PATH, a directory or a file that cannot run,
# an empty PATH element; run as root; the package incomplete; DOVRIN from
# the environment and from /etc/default/dovrin, which must be read and never
# run; and, under uuxqt, the notice to postmaster, once a day for each
# cause.
#
# Catches a wrapper that reads any of the batch before it refuses (the
# batch would come again short), lets a broken set-up through to delivery,
# refuses with another status than debian/spool.sh names for "try again
# later" or with no line that names the fault, the fix and where the spool's
# path came from, or does not log that line to mail.err; runs a command
# hidden in /etc/default/dovrin, or changes what the program gets: its
# standard input, its arguments, its status, DOVRIN; and one that keeps
# postmaster from hearing of mail held (no notice, or one without the
# fault, the fix or the number of jobs held), mails more than once a day
# for a cause, mails by hand runs, or keeps a stamp for a notice rmail
# refused.
#
#   tests/e2e/wrapper_test.sh dovrin_VERSION_ARCH.deb   (as root)
#
# Runs in a private mount namespace with tmpfs over /var/spool, /var/lib,
# /usr/libexec, /usr/sbin and /etc/default, where the wrapper finds a
# stand-in for the program that records what it got, and over /dev, where
# a log socket of the test's own (python3; without it the log is not looked
# at) receives what the wrapper logs. Every rmail the wrapper could reach
# is a recording stand-in there: the test's own along PATH, /usr/sbin's on
# the tmpfs, and one mounted over any other the machine has, so no notice
# reaches the machine's mail system. The machine's own files are never
# touched and nothing is left behind. Not as root, or without a uucp user,
# it skips.
set -u -o pipefail
me=wrapper_test
# Sourced before any cd: "$0" may be a relative path.
# shellcheck source=tests/e2e/report_lib.sh
. "$(dirname "$0")/report_lib.sh"

if [[ ${1:-} != --inside ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "$me: SKIP: must run as root (a mount namespace of its own, and runs as uucp)"
        exit 0
    fi
    if ! getent passwd uucp >/dev/null || ! getent group uucp >/dev/null; then
        echo "$me: SKIP: no uucp user and group on this system"
        exit 0
    fi
    deb=${1:?usage: $0 PATH-TO-dovrin.deb}
    work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
    dpkg-deb -x "$deb" "$work/root" || exit 2
    for f in usr/sbin/dovrin usr/libexec/dovrin/spool.sh etc/default/dovrin; do
        [[ -f $work/root/$f ]] || { echo "$me: no /$f in $deb" >&2; exit 2; }
    done
    # The cases run inside the namespace; the mounts go away with it. Run,
    # not exec'd, so that the trap above still removes the work directory.
    work=$work unshare --mount --propagation private "$BASH" "$0" --inside
    exit
fi

# --- inside the namespace ----------------------------------------------------
for d in /var/spool /var/lib /usr/libexec /usr/sbin /etc/default /dev; do
    mount -t tmpfs -o mode=0755 dovrin-test "$d" || { echo "cannot mount a tmpfs over $d" >&2; exit 2; }
done
# A /dev of the few devices the cases use, and a log socket that writes
# each message it gets as a line of $work/log.
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 444 /dev/urandom c 1 9 &&
    ln -s /proc/self/fd /dev/fd || { echo "cannot make /dev" >&2; exit 2; }
: >"$work/log"
if command -v python3 >/dev/null; then
    python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
print("ready", flush=True)
with open(sys.argv[1], "ab", buffering=0) as log:
    while True:
        log.write(s.recv(65536).replace(b"\n", b" ") + b"\n")
' "$work/log" >"$work/log.ready" 2>/dev/null &
    listener=$!
    trap 'kill $listener' EXIT
    for ((i = 0; i < 50; i++)); do [[ -s $work/log.ready ]] && break; sleep 0.1; done
fi
have_log=0
[[ -S /dev/log ]] && have_log=1
((have_log)) || echo "# no python3: what the wrapper logs is not looked at"

spool=/var/spool/dovrin
conf=/etc/default/dovrin
held=/var/lib/dovrin/held
t=/var/spool/t                          # what the cases use, reachable by uucp
wrapper=/usr/libexec/dovrin/dovrin      # a copy of /usr/sbin/dovrin, as the link is in the package
mkdir -p /usr/libexec/dovrin "$t/bin" "$t/noexec" "$t/rec" "$t/mail" "$t/none" "$t/none2"
chmod 1777 "$t/rec" "$t/mail"
cp "$work/root/usr/sbin/dovrin" "$wrapper"
# The number the wrapper must end with whenever it refuses.
later=$(sh -c '. "$1" && printf %s "$dovrin_status_try_again_later"' sh "$work/root/usr/libexec/dovrin/spool.sh")
[[ $later =~ ^[0-9]+$ ]] || { echo "$me: the package's spool.sh names no status for try again later" >&2; exit 2; }
# The stand-in for the program: what it got, and the status it is told to give.
cat >/usr/libexec/dovrin/receive <<EOF
#!/bin/sh
/bin/cat >$t/rec/stdin
printf "%s\n" "\$@" >$t/rec/argv
printf "%s" "\${DOVRIN-unset}" >$t/rec/dovrin
exit \${STANDIN_STATUS:-0}
EOF
chmod 755 /usr/libexec/dovrin/receive
# The stand-in for every rmail: which one it was, its words and its input,
# one record a call, and the status it is told to give.
cat >"$t/recorder" <<EOF
#!/bin/sh
r=\$(/usr/bin/mktemp -d $t/mail/m.XXXXXX) || exit 70
{ printf "rmail: %s\nargv: %s\n" "\$0" "\$*"; /bin/cat; } >"\$r/record"
exit \${RMAIL_STATUS:-0}
EOF
chmod 755 "$t/recorder"
cp "$t/recorder" "$t/bin/rmail"
cp "$t/recorder" /usr/sbin/rmail
for f in /usr/bin/rmail /bin/rmail /usr/local/bin/rmail /usr/local/sbin/rmail; do
    if [[ -e $f ]]; then
        mount --bind "$t/recorder" "$f" || { echo "cannot put a stand-in over $f" >&2; exit 2; }
    fi
done
cp "$t/recorder" "$t/noexec/rmail"
chmod 644 "$t/noexec/rmail"
# The wrapper and the stand-ins name every command by its full path, so a
# PATH here holds nothing but the test's own directories: none of them an
# rmail that could deliver, whatever mail system the machine has.
good_path=$t/bin
no_rmail=$t/none:$t/none2
# A batch-sized input with every byte value in it.
head -c 70000 /dev/urandom >"$work/input"

uucp_spool() { install -d -o uucp -g uucp -m 700 "$@"; }
default_file() { printf '%s\n' "$@" >"$conf"; }
stamps() { install -d -m 755 /var/lib/dovrin && install -d -o uucp -g uucp -m 700 "$held"; }
# job SYSTEM NAME COMMAND: an execution file uuxqt holds.
job() {
    install -d -o uucp -g uucp "/var/spool/uucp/$1/X." &&
        printf 'U heidi %s\nF D.%s\nC %s\n' "$1" "$2" "$3" >"/var/spool/uucp/$1/X./X.$2"
}

from_line="from line 1 of $conf"
by_default="by default: there is no $conf"
hub="UU_MACHINE=hubsite"
# The refusal of the cases that mail it.
missing="dovrin: the spool directory $spool ($by_default) does not exist: run dpkg-reconfigure dovrin as root to make it"
# NAME | set-up commands | user | environment (after env -i) | status | what
# standard error must match (a pattern; empty: nothing) | DOVRIN the program
# must get (empty: the program must not run) | what the one notice to
# postmaster must match (a pattern over the rmail, its words and the
# message; empty: no rmail may run) | a condition that must hold afterwards
cases=(
  "a good set-up runs the program with the batch, the words and DOVRIN|uucp_spool $spool|uucp|PATH=$good_path|0||$spool"
  "the program's status is the wrapper's|uucp_spool $spool|uucp|PATH=$good_path STANDIN_STATUS=33|33||$spool"
  "a good Errors directory is let through|uucp_spool $spool $spool/Errors|uucp|PATH=$good_path|0||$spool"
  "a missing spool is refused, naming dpkg-reconfigure and where the path came from|rm $conf|uucp|PATH=$good_path|$later|$missing|"
  "a spool that is a link to a good directory is refused|uucp_spool $t/real; ln -s $t/real $spool|uucp|PATH=$good_path|$later|dovrin: the spool directory $spool (from line * of $conf) is a symbolic link, not a directory: move it away, then run dpkg-reconfigure dovrin as root|"
  "a spool that is a file is refused|touch $spool|uucp|PATH=$good_path|$later|*$spool (from line * of $conf) is not a directory*|"
  "a spool of another owner is refused, naming chown|install -d -m 755 $spool|uucp|PATH=$good_path|$later|*$spool (*) belongs to root, not to uucp, who runs dovrin: chown uucp $spool (as root*|"
  "a spool that its group can write to is refused|uucp_spool $spool; chmod 770 $spool|uucp|PATH=$good_path|$later|*$spool (*) can be written by group or others (mode 770): chmod go-w $spool|"
  "a sticky spool open to all is refused|uucp_spool $spool; chmod 1777 $spool|uucp|PATH=$good_path|$later|*(mode 1777)*|"
  "a spool its owner cannot write to is refused|uucp_spool $spool; chmod 500 $spool|uucp|PATH=$good_path|$later|*$spool (*) is not open to its owner (mode 500): chmod u+rwx $spool|"
  "a spool without its search bit (mode 600) is refused|uucp_spool $spool; chmod 600 $spool|uucp|PATH=$good_path|$later|*$spool (*) is not open to its owner (mode 600): chmod u+rwx $spool|"
  "every fault of the spool is named at once, with every fix|install -d -m 777 $spool|uucp|PATH=$good_path|$later|*$spool (*) belongs to root, not to uucp, who runs dovrin, and can be written by group or others (mode 777): chown uucp $spool and chmod go-w $spool (as root*|"
  "an Errors directory of another owner is refused|uucp_spool $spool; install -d -m 700 $spool/Errors|uucp|PATH=$good_path|$later|*Errors directory $spool/Errors (in the spool from line * of $conf) belongs to root*|"
  "an Errors directory open to others is refused|uucp_spool $spool $spool/Errors; chmod 777 $spool/Errors|uucp|PATH=$good_path|$later|*Errors directory*(mode 777)*|"
  "an Errors that is a link is refused|uucp_spool $spool $t/real; ln -s $t/real $spool/Errors|uucp|PATH=$good_path|$later|*Errors*is a symbolic link, not a directory: move it away: dovrin makes a new one|"
  "an Errors that is a dangling link is refused|uucp_spool $spool; ln -s $t/nowhere $spool/Errors|uucp|PATH=$good_path|$later|*Errors directory $spool/Errors (*) is a symbolic link, not a directory: move it away: dovrin makes a new one|"
  "root is refused a spool of uucp, naming runuser|uucp_spool $spool|root|PATH=$good_path|$later|dovrin: running as root, but the spool directory $spool (from line * of $conf) belongs to uucp: run dovrin as uucp (runuser -u uucp -- dovrin < batch)|"
  "no rmail under uuxqt names the system's command-path line|uucp_spool $spool|uucp|PATH=$no_rmail $hub|$later|dovrin: no rmail along PATH ($no_rmail): name its directory, /usr/sbin, in the command-path line of system hubsite in /etc/uucp/sys, or leave that line out|"
  "no rmail by hand names the command-path line too|uucp_spool $spool|uucp|PATH=$no_rmail|$later|dovrin: no rmail along PATH ($no_rmail): add its directory, /usr/sbin; under uuxqt, in the command-path line in /etc/uucp/sys|"
  "a first rmail that cannot run is refused, as the program would fail on it|uucp_spool $spool|uucp|PATH=$t/noexec:$good_path|$later|dovrin: $t/noexec/rmail, the first rmail along PATH*cannot be run|"
  "a directory named rmail along PATH cannot be run|uucp_spool $spool; mkdir -p $t/dirbin/rmail|uucp|PATH=$t/dirbin:$good_path|$later|dovrin: $t/dirbin/rmail, the first rmail along PATH ($t/dirbin:$good_path), cannot be run|"
  "rmail in a later PATH element is found|uucp_spool $spool|uucp|PATH=$t/none::$t/none2:$t/bin|0||$spool"
  "an empty PATH element is the current directory|uucp_spool $spool; mkdir $t/cwd; cp $t/bin/rmail $t/cwd/; cd $t/cwd|uucp|PATH=:$no_rmail|0||$spool"
  "an rmail in the current directory that cannot run is refused there|uucp_spool $spool; mkdir $t/cwd; cp $t/noexec/rmail $t/cwd/; cd $t/cwd|uucp|PATH=$t/none::$t/bin|$later|dovrin: ./rmail, the first rmail along PATH ($t/none::$t/bin), cannot be run|"
  "DOVRIN in the environment wins over the default file|uucp_spool $t/other|uucp|PATH=$good_path DOVRIN=$t/other|0||$t/other"
  "DOVRIN in the environment wins over a faulty default file|uucp_spool $t/other; default_file DOVRN=/x|uucp|PATH=$good_path DOVRIN=$t/other|0||$t/other"
  "an empty DOVRIN in the environment is refused|uucp_spool $spool|uucp|PATH=$good_path DOVRIN=|$later|dovrin: DOVRIN in the environment is empty: it must name the spool directory*|"
  "a missing spool from the environment names DOVRIN|:|uucp|PATH=$good_path DOVRIN=$t/other|$later|dovrin: the spool directory $t/other (from DOVRIN in the environment) does not exist: make it for uucp, mode 0700, or unset DOVRIN|"
  "a DOVRIN with a trailing slash is judged as the directory itself|uucp_spool $t/real; ln -s $t/real $t/link|uucp|PATH=$good_path DOVRIN=$t/link/|$later|*$t/link (from DOVRIN in the environment) is a symbolic link*|"
  "the default file moves the spool (double quotes)|uucp_spool $t/moved; default_file 'DOVRIN=\"$t/moved\"'|uucp|PATH=$good_path|0||$t/moved"
  "the default file: export, single quotes, a comment, the last line wins|uucp_spool $t/moved; default_file DOVRIN=/nowhere \"  export DOVRIN='$t/moved'   # moved\"|uucp|PATH=$good_path|0||$t/moved"
  "the default file's trailing slash is not handed on|uucp_spool $t/moved; default_file DOVRIN=$t/moved//|uucp|PATH=$good_path|0||$t/moved"
  "a missing default file means $spool|uucp_spool $spool; rm $conf|uucp|PATH=$good_path|0||$spool"
  "a mistyped spool is named with its line, and mending the line offered|default_file DOVRIN=$t/typo|uucp|PATH=$good_path|$later|dovrin: the spool directory $t/typo ($from_line) does not exist: if that is the place, run dpkg-reconfigure dovrin as root to make it; if not, mend line 1 of $conf|"
  "a default file without DOVRIN says the spool is the built-in one|default_file '# nothing'|uucp|PATH=$good_path|$later|dovrin: the spool directory $spool (by default: $conf has no DOVRIN line) does not exist: run dpkg-reconfigure dovrin as root to make it|"
  "a misspelled name in the default file is refused with the file and line|uucp_spool $spool $t/moved; default_file '# moved' DOVRN=$t/moved|uucp|PATH=$good_path|$later|dovrin: $conf, line 2: DOVRN is not a setting dovrin knows: the one setting is DOVRIN, as DOVRIN=/var/spool/dovrin|"
  "blanks around the = are refused with the file and line|uucp_spool $spool $t/moved; default_file 'DOVRIN = $t/moved'|uucp|PATH=$good_path|$later|dovrin: $conf, line 1: a blank stands beside the = of the setting*|"
  "a relative path in the default file is refused|uucp_spool $spool; default_file DOVRIN=dovrin|uucp|PATH=$good_path|$later|dovrin: $conf, line 1: DOVRIN is not an absolute path: it must begin with /, as DOVRIN=/var/spool/dovrin|"
  "a command in the default file is never run|uucp_spool $spool; default_file '# spool' 'DOVRIN=\$(touch $t/ran)'|uucp|PATH=$good_path|$later|dovrin: $conf, line 2: the value holds a character a shell would take specially: put the path in single quotes|"
  "the package without spool.sh is refused with the status spool.sh names|uucp_spool $spool; rm /usr/libexec/dovrin/spool.sh|uucp|PATH=$good_path|$later|dovrin: the dovrin package is incomplete (no /usr/libexec/dovrin/spool.sh or /usr/libexec/dovrin/receive): reinstall it|"
  "under uuxqt a refusal is mailed to postmaster, with the fault, the fix and the jobs held|stamps; rm $conf; job hubsite hubsiteX0001 dovrin; job hubsite hubsiteX0002 dovrin; job hubsite hubsiteX0003 rnews; job other otherX0001 'dovrin extra'|uucp|PATH=$good_path $hub|$later|$missing||rmail: $t/bin/rmail?argv: postmaster?To: postmaster?Subject: dovrin: batches from hubsite held: the spool directory cannot be used?Auto-Submitted: auto-generated??dovrin refused a batch from hubsite before reading any of it, with status?$later: uuxqt keeps*?  ${missing#dovrin: }??Jobs for dovrin that uuxqt holds in /var/spool/uucp, this one included: 3.?*once a day for each cause.|[[ -d $held/spool-missing.\$today ]]"
  "the same cause the same day is not mailed again|stamps; rm $conf; mkdir $held/spool-missing.\$today|uucp|PATH=$good_path $hub|$later|$missing|"
  "a stamp of another day goes, and the notice is sent|stamps; rm $conf; mkdir $held/spool-missing.2000-01-01|uucp|PATH=$good_path $hub|$later|$missing||*Subject: dovrin: batches from hubsite held: the spool directory cannot be used*|[[ -d $held/spool-missing.\$today && ! -e $held/spool-missing.2000-01-01 ]]"
  "another cause the same day has a notice of its own|stamps; mkdir $held/spool-missing.\$today; install -d -m 777 $spool|uucp|PATH=$good_path $hub|$later|*belongs to root*mode 777*||*Subject: dovrin: batches from hubsite held: the spool directory cannot be used*  the spool directory $spool*belongs to root*|[[ -d $held/spool-owner-mode.\$today ]]"
  "a faulty default file is mailed about|stamps; uucp_spool $spool; default_file DOVRN=/x|uucp|PATH=$good_path $hub|$later|dovrin: $conf, line 1: DOVRN is not*||*Subject: dovrin: batches from hubsite held: $conf cannot be taken as it is*  $conf, line 1: DOVRN is not a setting*|[[ -d $held/defaults.\$today ]]"
  "a notice rmail refuses leaves no stamp, so the next run tries again|stamps; rm $conf|uucp|PATH=$good_path $hub RMAIL_STATUS=75|$later|$missing||rmail: $t/bin/rmail?argv: postmaster?*|[[ ! -e $held/spool-missing.\$today ]]"
  "without rmail along PATH the notice goes through /usr/sbin/rmail|stamps; uucp_spool $spool|uucp|PATH=$no_rmail $hub|$later|dovrin: no rmail along PATH*||rmail: /usr/sbin/rmail?argv: postmaster?*Subject: dovrin: batches from hubsite held: rmail cannot be found or run*|[[ -d $held/rmail-missing.\$today ]]"
  "with a first rmail that cannot run the notice goes through /usr/sbin/rmail|stamps; uucp_spool $spool|uucp|PATH=$t/noexec:$good_path $hub|$later|*cannot be run||rmail: /usr/sbin/rmail?*rmail cannot be found or run*|"
  "a refusal by hand is not mailed|stamps; rm $conf|uucp|PATH=$good_path|$later|$missing||"
  "without the stamps' directory nothing is mailed|rm $conf|uucp|PATH=$good_path $hub|$later|$missing||"
  "a stamps' directory the runner cannot write to means no notice|stamps; chown root:root $held; chmod 755 $held; rm $conf|uucp|PATH=$good_path $hub|$later|$missing||"
  "a good set-up under uuxqt mails nothing|stamps; uucp_spool $spool|uucp|PATH=$good_path $hub|0||$spool"
)
for c in "${cases[@]}"; do
    IFS="|" read -r name setup user envs want_rc want_err want_dovrin want_notice afterwards <<<"$c"
    cd / || exit 2
    rm -rf -- "$spool" "$t/real" "$t/link" "$t/other" "$t/moved" "$t/typo" "$t/ran" "$t/cwd" "$t/dirbin" \
        "$t/rec"/* "$t/mail"/* /var/lib/dovrin /var/spool/uucp
    log_before=$(wc -l <"$work/log")
    cp "$work/root/etc/default/dovrin" "$conf"
    cp "$work/root/usr/libexec/dovrin/spool.sh" /usr/libexec/dovrin/
    today=$(date +%Y-%m-%d)
    eval "$setup" || { report_case "$name" "set-up failed"; continue; }
    read -r -a env_args <<<"$envs"
    # Standard input is a file: whatever the wrapper read of it would be
    # missing from what "cat" reads after it.
    { setpriv --reuid="$user" --regid="$user" --init-groups env -i "${env_args[@]}" \
        "$wrapper" one "two words" 2>"$work/err"; echo $? >"$work/rc"; cat >"$work/rest"; } <"$work/input"
    rc=$(cat "$work/rc")
    err=$(cat "$work/err")
    problems=()
    [[ $rc == "$want_rc" ]] || problems+=("status $rc, want $want_rc")
    if [[ -z $want_err ]]; then
        [[ -z $err ]] || problems+=("standard error: $err")
    else
        # shellcheck disable=SC2053
        [[ $err == $want_err ]] || problems+=("standard error: $err" "want:           $want_err")
        [[ $(wc -l <"$work/err") -eq 1 ]] || problems+=("want one line on standard error, got $(wc -l <"$work/err")")
    fi
    if ((have_log)); then
        # Facility mail (2), level err (3): <19>; the tag, then the line.
        want_log=
        [[ $want_rc == "$later" ]] && want_log="<19>* dovrin: ${err#dovrin: }"
        for ((i = 0; i < 20; i++)); do
            [[ -z $want_log || $(wc -l <"$work/log") -gt $log_before ]] && break
            sleep 0.1
        done
        logged=$(tail -n +"$((log_before + 1))" "$work/log")
        if [[ -z $want_log ]]; then
            [[ -z $logged ]] || problems+=("logged: $logged")
        else
            # shellcheck disable=SC2053
            [[ $logged == $want_log && $logged != *$'\n'* ]] || problems+=("logged: $logged" "want:   $want_log")
        fi
    fi
    if [[ -n $want_dovrin ]]; then
        if [[ ! -e $t/rec/stdin ]]; then
            problems+=("the program did not run")
        else
            cmp -s "$t/rec/stdin" "$work/input" || problems+=("the program got $(stat -c %s "$t/rec/stdin") bytes of standard input, not the 70000 given")
            [[ $(cat "$t/rec/argv") == $'one\ntwo words' ]] || problems+=("arguments: $(cat "$t/rec/argv")")
            [[ $(cat "$t/rec/dovrin") == "$want_dovrin" ]] || problems+=("DOVRIN: $(cat "$t/rec/dovrin"), want $want_dovrin")
        fi
    else
        [[ ! -e $t/rec/stdin ]] || problems+=("the program ran")
        cmp -s "$work/rest" "$work/input" || problems+=("the wrapper read $((70000 - $(stat -c %s "$work/rest"))) bytes of the batch")
    fi
    notices=("$t/mail"/*/record)
    [[ -e ${notices[0]} ]] || notices=()
    if [[ -z $want_notice ]]; then
        ((${#notices[@]} == 0)) || problems+=("rmail ran ${#notices[@]} times:" "$(cat "${notices[@]}")")
    elif ((${#notices[@]} != 1)); then
        problems+=("rmail ran ${#notices[@]} times, want once for the notice")
    else
        # In the pattern, ? stands for a line feed as well as any one byte.
        notice=$(cat "${notices[0]}")
        # shellcheck disable=SC2053
        [[ $notice == $want_notice ]] || problems+=("the notice:" "$notice" "--- want:" "${want_notice//\?/$'\n'}")
    fi
    if [[ -n $afterwards ]] && ! eval "$afterwards"; then
        problems+=("afterwards, not so: $afterwards" "stamps: $(ls -A "$held" 2>&1 | tr '\n' ' ')")
    fi
    [[ ! -e $t/ran ]] || problems+=("a command in /etc/default/dovrin ran")
    report_case "$name" "${problems[@]}"
done
report_end "$me"

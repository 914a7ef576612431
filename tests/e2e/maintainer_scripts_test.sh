#!/usr/bin/env bash
# The package's maintainer scripts, as built into the .deb, on every state
# the spool directory can be found in: postinst makes the spool that
# /etc/default/dovrin names for uucp only where nothing is in its place,
# its parent is there and the uucp user exists, never one DOVRIN in the
# environment names, and warns, changing nothing, about a spool or Errors
# directory that dovrin's wrapper would refuse, every fault at once, and
# about a defaults file the wrapper would refuse; under dpkg-reconfigure it
# says what it made or found, and where the path came from. It makes uucp's
# directory for the wrapper's stamps. prerm notes a spool the file moved;
# postrm removes the spool at a purge only when it holds no saved batch,
# says what it kept and which moved spool it left, follows no link, does
# not fail when the spool changes while it runs, and takes the stamps and
# the note away.
#
# Catches a postinst that takes over a spool an administrator set up (its
# owner, mode or contents, or a link or file in its place), makes one for a
# uucp user that does not exist, makes a mistyped path's parents or a
# relative path below its current directory, fails the configuration,
# keeps quiet about a spool the wrapper will refuse or names its faults one
# at a time; and a postrm that throws saved mail away at a purge, leaves a
# spool without mail behind, follows a link out of the spool, fails a purge
# because the spool changed under it, keeps mail without saying, or leaves
# a moved spool without a word.
#
#   tests/e2e/maintainer_scripts_test.sh dovrin_VERSION_ARCH.deb   (as root)
#
# Runs in a private mount namespace with tmpfs over /var/spool, /var/lib,
# /usr/libexec (holding the package's own files there) and /etc/default,
# so the machine's own files are never touched and nothing is left behind.
# Not as root it skips.
set -u -o pipefail
me=maintainer_scripts_test
# Sourced before any cd: "$0" may be a relative path.
# shellcheck source=tests/e2e/report_lib.sh
. "$(dirname "$0")/report_lib.sh"

if [[ ${1:-} != --inside ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "$me: SKIP: must run as root (chown, and a mount namespace of its own)"
        exit 0
    fi
    deb=${1:?usage: $0 PATH-TO-dovrin.deb}
    work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
    dpkg-deb -e "$deb" "$work/control" || exit 2
    dpkg-deb -x "$deb" "$work/root" || exit 2
    for s in postinst prerm postrm; do
        [[ -x $work/control/$s ]] || { echo "$me: no $s in $deb" >&2; exit 2; }
    done

    # A getent that knows no uucp, for a system without the user.
    mkdir "$work/no-uucp"
    printf '#!/bin/sh\nexit 2\n' >"$work/no-uucp/getent"
    # An rmdir that finds the spool changed under it: just before each
    # rmdir, uucp (or an administrator) removes the directory, or saves a
    # batch in it.
    mkdir "$work/removed" "$work/saved"
    printf '#!/bin/sh\nfor last; do :; done\nrm -rf -- "$last"\nexec /usr/bin/rmdir "$@"\n' >"$work/removed/rmdir"
    printf '#!/bin/sh\nfor last; do :; done\ncase $last in */Errors) : >"$last/Er0k.3v0" ;; esac\nexec /usr/bin/rmdir "$@"\n' >"$work/saved/rmdir"
    # The timer's enabling and starting, which debhelper adds to the
    # scripts, is systemd's business and must not reach this machine's
    # units: stand-ins that do nothing come first on every case's PATH.
    mkdir "$work/no-systemd"
    for f in deb-systemd-helper deb-systemd-invoke; do
        printf '#!/bin/sh\nexit 0\n' >"$work/no-systemd/$f"
        chmod 755 "$work/no-systemd/$f"
    done
    chmod 755 "$work/no-uucp/getent" "$work/removed/rmdir" "$work/saved/rmdir"

    # The cases run inside the namespace; the mounts go away with it. Run,
    # not exec'd, so that the trap above still removes the work directory.
    work=$work unshare --mount --propagation private "$BASH" "$0" --inside
    exit
fi

# --- inside the namespace ----------------------------------------------------
spool=/var/spool/dovrin
conf=/etc/default/dovrin
for d in /var/spool /var/lib /usr/libexec /etc/default; do
    mount -t tmpfs -o mode=0755 dovrin-test "$d" || { echo "cannot mount a tmpfs over $d" >&2; exit 2; }
done
cp -a "$work/root/usr/libexec/." /usr/libexec/
try_later=$(sh -c '. "$1" && printf %s "$dovrin_status_try_again_later"' sh /usr/libexec/dovrin/spool.sh)

state() { # what is at DIR (default: the spool): absent, a link, a file, or a directory with its entries
    local d=${1:-$spool}
    if [[ -L $d ]]; then
        echo "link -> $(readlink "$d")"
    elif [[ -d $d ]]; then
        echo "dir $(stat -c "%U:%G %a" "$d")$(cd "$d" && find . -mindepth 1 | sort | sed "s|^\./| |" | tr -d "\n")"
    elif [[ -e $d ]]; then
        echo "file"
    else
        echo "absent"
    fi
}
uucp_spool() { install -d -o uucp -g uucp -m 700 "$@"; }
default_file() { printf '%s\n' "$@" >"$conf"; }

have_uucp=0
getent passwd uucp >/dev/null && getent group uucp >/dev/null && have_uucp=1

r=DEBCONF_RECONFIGURE=1
line="from line * of $conf"
refused="uuxqt's runs of dovrin are refused (status $try_later, the job kept) until then"
stamps_made='[[ $(state /var/lib/dovrin) == "dir root:root 755 held" && $(state /var/lib/dovrin/held) == "dir uucp:uucp 700" ]]'
# NAME | set-up commands | environment, script and its arguments | PATH first
# entry | state wanted afterwards (of $at: the spool unless the set-up says
# otherwise) | what the script must say (a pattern over all it wrote;
# empty: nothing) | a condition that must hold afterwards
cases=(
  "fresh install|:|postinst configure||dir uucp:uucp 700 out||$stamps_made"
  "fresh install without a uucp user|:|postinst configure|$work/no-uucp|absent|dovrin: no uucp user and group: $spool is made and checked by dpkg-reconfigure dovrin once they exist|[[ ! -e /var/lib/dovrin ]]"
  "fresh install makes the spool that /etc/default/dovrin names|mkdir /var/spool/moved; default_file DOVRIN=/var/spool/moved/dovrin; at=/var/spool/moved/dovrin|postinst configure||dir uucp:uucp 700 out|"
  "a DOVRIN= line postinst cannot read: nothing made, a warning|default_file 'DOVRIN=\$(date)'|postinst configure||absent|dovrin: warning: $conf, line 1: the value holds a character a shell would take specially: put the path in single quotes; the spool directory was not looked at, and uuxqt's runs of dovrin are refused (status $try_later, the job kept) until the file is mended|$stamps_made"
  "a misspelled name: nothing made, a warning naming the line|default_file '# moved' DOVRN=/var/spool/dovrin|postinst configure||absent|dovrin: warning: $conf, line 2: DOVRN is not a setting dovrin knows*; the spool directory was not looked at*"
  "a blank beside the =: nothing made, a warning|default_file 'DOVRIN = /var/spool/dovrin'|postinst configure||absent|dovrin: warning: $conf, line 1: a blank stands beside the =*"
  "a relative path: nothing made below the current directory, a warning|default_file DOVRIN=dovrin; at=/var/spool/dovrin|$r postinst configure||absent|dovrin: warning: $conf, line 1: DOVRIN is not an absolute path*"
  "a mistyped path whose parent is there is made and named with its line, so the mistake shows|default_file DOVRIN=/var/spool/dovirn; at=/var/spool/dovirn|$r postinst configure||dir uucp:uucp 700 out|dovrin: made the spool directory /var/spool/dovirn (from line 1 of $conf) for uucp:uucp, mode 0700"
  "a path whose parent is missing: nothing made, a warning, no failure|default_file DOVRIN=/var/spool/typo/dovrin; at=/var/spool/typo|$r postinst configure||absent|dovrin: warning: the spool directory /var/spool/typo/dovrin (from line 1 of $conf) was not made: /var/spool/typo is not a directory; make it, or mend $conf, then run dpkg-reconfigure dovrin"
  "no DOVRIN line: the built-in spool, said so|default_file '# nothing'|$r postinst configure||dir uucp:uucp 700 out|dovrin: made the spool directory $spool (by default: $conf has no DOVRIN line) for uucp:uucp, mode 0700"
  "no defaults file: the built-in spool, said so|rm $conf|$r postinst configure||dir uucp:uucp 700 out|dovrin: made the spool directory $spool (by default: there is no $conf) for uucp:uucp, mode 0700"
  "DOVRIN in the environment is not made, and said so|at=/var/spool/env|$r DOVRIN=/var/spool/env postinst configure||absent|dovrin: DOVRIN in the environment is not looked at here: the spool is the one $conf names?dovrin: made the spool directory $spool ($line) for uucp:uucp, mode 0700|[[ -d $spool ]]"
  "upgrade of a good spool says nothing|uucp_spool $spool $spool/Errors|postinst configure 1.0.0||dir uucp:uucp 700 Errors out|"
  "upgrade keeps an owner and mode given by hand, and warns of both|mkdir $spool; chown root:uucp $spool; chmod 2770 $spool|postinst configure 1.0.0||dir root:uucp 2770|dovrin: warning: the spool directory $spool ($line) belongs to root, not to uucp, who runs dovrin under uuxqt, and can be written by group or others (mode 2770); $refused: chown uucp:uucp $spool and chmod go-w $spool"
  "every fault at once: a root-owned spool open to all|install -d -m 777 $spool|postinst configure 1.0.0||dir root:root 777|dovrin: warning: the spool directory $spool ($line) belongs to root, not to uucp, who runs dovrin under uuxqt, and can be written by group or others (mode 777); $refused: chown uucp:uucp $spool and chmod go-w $spool"
  "a spool closed to uucp, with the owner wrong too|install -d -m 500 $spool|postinst configure 1.0.0||dir root:root 500|*belongs to root, not to uucp, who runs dovrin under uuxqt, and is not open to uucp (mode 500)*: chown uucp:uucp $spool and chmod u+rwx $spool"
  "upgrade keeps what is inside, warning of the spool and of its Errors|mkdir -p $spool/Errors; touch $spool/Errors/Er0k.300|postinst configure 1.0.0||dir root:root 755 Errors Errors/Er0k.300|dovrin: warning: the spool directory $spool ($line) belongs to root*?dovrin: warning: the Errors directory $spool/Errors (in the spool $line) belongs to root*"
  "a spool that group or others can write to is kept, with a warning|uucp_spool $spool; chmod 1777 $spool|postinst configure 1.0.0||dir uucp:uucp 1777|dovrin: warning: the spool directory $spool ($line) can be written by group or others (mode 1777); $refused: chmod go-w $spool"
  "an Errors directory of another owner is kept, with a warning|uucp_spool $spool; install -d -m 755 $spool/Errors|postinst configure 1.0.0||dir uucp:uucp 700 Errors out|dovrin: warning: the Errors directory $spool/Errors (in the spool $line) belongs to root*"
  "an Errors that is a link is kept, with a warning|uucp_spool $spool; ln -s /nonexistent $spool/Errors|postinst configure 1.0.0||dir uucp:uucp 700 Errors out|dovrin: warning: the Errors directory $spool/Errors (in the spool $line) is a symbolic link*"
  "a link in the spool's place is left alone, with a warning|ln -s /nonexistent $spool|postinst configure||link -> /nonexistent|dovrin: warning: the spool directory $spool ($line) is a symbolic link*"
  "a file in the spool's place is left alone, with a warning|touch $spool|postinst configure||file|*$spool ($line) is not a directory*"
  "dpkg-reconfigure says it made the spool|:|$r postinst configure 1.0.0||dir uucp:uucp 700 out|dovrin: made the spool directory $spool ($line) for uucp:uucp, mode 0700"
  "dpkg-reconfigure says a good spool is ready|uucp_spool $spool|$r postinst configure 1.0.0||dir uucp:uucp 700 out|dovrin: the spool directory $spool ($line) belongs to uucp and only uucp can write to it: ready"
  "dpkg-reconfigure says a good spool and Errors are ready|uucp_spool $spool $spool/Errors|$r postinst configure 1.0.0||dir uucp:uucp 700 Errors out|dovrin: the spool directory $spool ($line) and its Errors belong to uucp*: ready"
  "dpkg-reconfigure warns about a spool of root, and says no ready|install -d -m 700 $spool|$r postinst configure 1.0.0||dir root:root 700|dovrin: warning: the spool directory $spool ($line) belongs to root*"
  "dpkg-reconfigure warns about an Errors of root, and says no ready|uucp_spool $spool; install -d -m 700 $spool/Errors|$r postinst configure 1.0.0||dir uucp:uucp 700 Errors out|dovrin: warning: the Errors directory*belongs to root*"
  "the stamps' directory is kept as it is|install -d -m 755 /var/lib/dovrin; install -d -m 755 /var/lib/dovrin/held; at=/var/lib/dovrin/held|postinst configure 1.0.0||dir root:root 755|"
  "prerm notes a moved spool for the purge|install -d -m 755 /var/lib/dovrin; default_file DOVRIN=/var/spool/moved/|prerm remove||absent||[[ \$(cat /var/lib/dovrin/spool) == /var/spool/moved ]]"
  "prerm notes nothing for the built-in spool, and drops an old note|install -d -m 755 /var/lib/dovrin; echo /var/spool/old >/var/lib/dovrin/spool|prerm remove||absent||[[ ! -e /var/lib/dovrin/spool ]]"
  "prerm does not write into a directory it does not own|install -d -o uucp -m 755 /var/lib/dovrin; default_file DOVRIN=/var/spool/moved|prerm remove||absent||[[ ! -e /var/lib/dovrin/spool ]]"
  "purge removes an empty spool, and the stamps|uucp_spool $spool; install -d -m 755 /var/lib/dovrin; uucp_spool /var/lib/dovrin/held/spool-missing.2000-01-01|postrm purge||absent||[[ ! -e /var/lib/dovrin ]]"
  "purge removes a spool whose Errors is empty|uucp_spool $spool $spool/Errors|postrm purge||absent|"
  "purge keeps a saved batch and says so|uucp_spool $spool $spool/Errors; touch $spool/Errors/Er0k.300|postrm purge||dir uucp:uucp 700 Errors Errors/Er0k.300|dovrin: saved batches kept in $spool/Errors: 1"
  "purge counts every saved batch|uucp_spool $spool $spool/Errors; touch $spool/Errors/Er0k.300 $spool/Errors/Erak.300|postrm purge||dir uucp:uucp 700 Errors Errors/Er0k.300 Errors/Erak.300|dovrin: saved batches kept in $spool/Errors: 2"
  "purge keeps anything else in the spool and says so|uucp_spool $spool; touch $spool/notes|postrm purge||dir uucp:uucp 700 notes|dovrin: $spool kept: other entries in it: 1"
  "purge leaves a link in the spool's place|mkdir /var/spool/elsewhere; ln -s /var/spool/elsewhere $spool|postrm purge||link -> /var/spool/elsewhere|dovrin: $spool is not a directory; left as it is"
  "purge does not follow an Errors link out of the spool|uucp_spool $spool /var/spool/elsewhere; touch /var/spool/elsewhere/Er0k.300; ln -s /var/spool/elsewhere $spool/Errors|postrm purge||dir uucp:uucp 700 Errors|dovrin: $spool kept: other entries in it: 1"
  "purge does not fail when the spool is removed under it|uucp_spool $spool $spool/Errors|postrm purge|$work/removed|absent|"
  "purge keeps and counts a batch saved while it runs|uucp_spool $spool $spool/Errors|postrm purge|$work/saved|dir uucp:uucp 700 Errors Errors/Er0k.3v0|dovrin: saved batches kept in $spool/Errors: 1"
  "purge says which moved spool it leaves, and leaves it|default_file DOVRIN=/var/spool/moved; uucp_spool /var/spool/moved /var/spool/moved/Errors; touch /var/spool/moved/Errors/Er0k.300; install -d -m 755 /var/lib/dovrin; $work/control/prerm remove; rm $conf; at=/var/spool/moved|postrm purge||dir uucp:uucp 700 Errors Errors/Er0k.300|dovrin: /var/spool/moved, the spool $conf named, is left as it is (saved batches in its Errors: 1): remove it by hand once nothing in it is wanted|[[ ! -e /var/lib/dovrin ]]"
  "purge says nothing of a moved spool that is gone|install -d -m 755 /var/lib/dovrin; echo /var/spool/moved >/var/lib/dovrin/spool|postrm purge||absent|"
  "remove without purge keeps an empty spool|uucp_spool $spool|postrm remove||dir uucp:uucp 700|"
  "upgrade keeps an out directory as it is|uucp_spool $spool; install -d -m 755 $spool/out; at=$spool/out|postinst configure 1.0.0||dir root:root 755|"
  "purge removes a queue tree that holds no record|uucp_spool $spool $spool/out $spool/out/hub $spool/out/hub/tmp $spool/out/hub/sending; touch $spool/out/hub/lock $spool/out/hub/flush-lock|postrm purge||absent|"
  "purge keeps queued records and says so|uucp_spool $spool $spool/out $spool/out/hub $spool/out/hub/tmp $spool/out/hub/sending; touch $spool/out/hub/q00000000000000000001 $spool/out/hub/lock|postrm purge||dir uucp:uucp 700 out out/hub out/hub/lock out/hub/q00000000000000000001 out/hub/sending out/hub/tmp|dovrin: records queued for UUCP neighbours kept in $spool/out: 1"
)
for c in "${cases[@]}"; do
    IFS="|" read -r name setup script path want want_said afterwards <<<"$c"
    if [[ $have_uucp == 0 && ($setup == *uucp* || $want == *uucp*) ]]; then
        report_skip "$name" "no uucp user and group on this system"
        continue
    fi
    cd / || exit 2
    find /var/spool /var/lib /etc/default -mindepth 1 -delete
    cp "$work/root/etc/default/dovrin" "$conf"
    at=$spool # a case's set-up may look elsewhere
    eval "$setup" || { report_case "$name" "set-up failed"; continue; }
    read -r -a argv <<<"$script"
    envs=()
    while [[ ${argv[0]} == *=* ]]; do envs+=("${argv[0]}"); argv=("${argv[@]:1}"); done
    # From a directory of the tmpfs, where a relative path would land.
    out=$(cd /var/spool && env "${envs[@]}" PATH="${path:+$path:}$work/no-systemd:$PATH" "$work/control/${argv[0]}" "${argv[@]:1}" 2>&1)
    rc=$?
    got=$(state "$at")
    problems=()
    [[ $rc -eq 0 ]] || problems+=("${argv[*]} ended with status $rc")
    [[ $got == "$want" ]] || problems+=("got:  $got" "want: $want")
    if [[ -z $want_said ]]; then
        [[ -z $out ]] || problems+=("said: $out" "want it to say nothing")
    else
        # In the pattern, ? stands for a line feed as well as any one byte.
        # shellcheck disable=SC2053
        [[ $out == $want_said ]] || problems+=("said: $out" "want: ${want_said//\?/$'\n'}")
    fi
    if [[ -n $afterwards ]] && ! eval "$afterwards"; then
        problems+=("afterwards, not so: $afterwards")
    fi
    [[ ! -e /var/spool/elsewhere ]] || [[ $(state /var/spool/elsewhere) == dir\ * ]] ||
        problems+=("/var/spool/elsewhere, outside the spool, changed: $(state /var/spool/elsewhere)")
    [[ $name != *"Errors link"* ]] || [[ -e /var/spool/elsewhere/Er0k.300 ]] ||
        problems+=("the file behind the Errors link is gone")
    report_case "$name" "${problems[@]}"
done
report_end "$me"

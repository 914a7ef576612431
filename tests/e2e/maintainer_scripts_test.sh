#!/usr/bin/env bash
# The package's maintainer scripts, as built into the .deb, on every state
# the spool directory can be found in: postinst makes the spool that
# /etc/default/dovrin names (/var/spool/dovrin) for uucp only where nothing
# is in its place and the uucp user exists, and warns, changing nothing,
# about a spool or Errors directory that dovrin's wrapper would refuse;
# under dpkg-reconfigure it says what it found. postrm removes the spool at
# a purge only when it holds no saved batch, says what it kept, follows no
# link, and does not fail when the spool changes while it runs.
#
# Catches a postinst that takes over a spool an administrator set up (its
# owner, mode or contents, or a link or file in its place), makes one for a
# uucp user that does not exist, or keeps quiet about a spool the wrapper
# will refuse; and a postrm that throws saved mail away at a purge, leaves
# a spool without mail behind, follows a link out of the spool, fails a
# purge because the spool changed under it, or keeps mail without saying.
#
#   tests/e2e/maintainer_scripts_test.sh dovrin_VERSION_ARCH.deb   (as root)
#
# Runs in a private mount namespace with tmpfs over /var/spool,
# /usr/libexec (holding the package's own files there) and /etc/default,
# so the machine's own files are never touched and nothing is left behind.
# Not as root it skips.
set -u -o pipefail
me=maintainer_scripts_test
if [[ $(id -u) -ne 0 ]]; then
    echo "$me: SKIP: must run as root (chown, and a mount namespace of its own)"
    exit 0
fi
deb=${1:?usage: $0 PATH-TO-dovrin.deb}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
dpkg-deb -e "$deb" "$work/control" || exit 2
dpkg-deb -x "$deb" "$work/root" || exit 2
for s in postinst postrm; do
    [[ -x $work/control/$s ]] || { echo "$me: no $s in $deb" >&2; exit 2; }
done

# A getent that knows no uucp, for a system without the user.
mkdir "$work/no-uucp"
printf '#!/bin/sh\nexit 2\n' >"$work/no-uucp/getent"
# An rmdir that finds the spool changed under it: just before each rmdir,
# uucp (or an administrator) removes the directory, or saves a batch in it.
mkdir "$work/removed" "$work/saved"
printf '#!/bin/sh\nfor last; do :; done\nrm -rf -- "$last"\nexec /usr/bin/rmdir "$@"\n' >"$work/removed/rmdir"
printf '#!/bin/sh\nfor last; do :; done\ncase $last in */Errors) : >"$last/Er0k.3v0" ;; esac\nexec /usr/bin/rmdir "$@"\n' >"$work/saved/rmdir"
# The timer's enabling and starting, which debhelper adds to the scripts,
# is systemd's business and must not reach this machine's units: stand-ins
# that do nothing come first on every case's PATH.
mkdir "$work/no-systemd"
for f in deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\nexit 0\n' >"$work/no-systemd/$f"
    chmod 755 "$work/no-systemd/$f"
done
chmod 755 "$work/no-uucp/getent" "$work/removed/rmdir" "$work/saved/rmdir"

# The body runs inside the namespace; the mounts go away with it. Run, not
# exec'd, so that the trap above still removes the work directory.
export work
unshare --mount --propagation private bash -u -o pipefail -c '
spool=/var/spool/dovrin
for d in /var/spool /usr/libexec /etc/default; do
    mount -t tmpfs -o mode=0755 dovrin-test "$d" || { echo "cannot mount a tmpfs over $d" >&2; exit 2; }
done
cp -a "$work/root/usr/libexec/." /usr/libexec/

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

have_uucp=0
getent passwd uucp >/dev/null && getent group uucp >/dev/null && have_uucp=1

passed=0 failed=0
r=DEBCONF_RECONFIGURE=1
# NAME | set-up commands | environment, script and its arguments | PATH first entry |
# state wanted afterwards | what the script must say (a pattern over all it
# wrote; empty: nothing)
cases=(
  "fresh install|:|postinst configure||dir uucp:uucp 700 out|"
  "fresh install without a uucp user|:|postinst configure|$work/no-uucp|absent|dovrin: no uucp user and group: /var/spool/dovrin is made and checked by dpkg-reconfigure dovrin once they exist"
  "fresh install makes the spool that /etc/default/dovrin names|mkdir /var/spool/moved; printf \"DOVRIN=/var/spool/moved/dovrin\\n\" >/etc/default/dovrin; at=/var/spool/moved/dovrin|postinst configure||dir uucp:uucp 700 out|"
  "a DOVRIN= line postinst cannot read: nothing made, a warning|printf \"DOVRIN=\\\$(date)\\n\" >/etc/default/dovrin|postinst configure||absent|dovrin: warning: line 1 of /etc/default/dovrin: cannot read the value of DOVRIN*"
  "upgrade of a good spool says nothing|uucp_spool \$spool \$spool/Errors|postinst configure 1.0.0||dir uucp:uucp 700 Errors out|"
  "upgrade keeps an owner and mode given by hand, and warns|mkdir \$spool; chown root:uucp \$spool; chmod 2770 \$spool|postinst configure 1.0.0||dir root:uucp 2770|dovrin: warning: the spool directory /var/spool/dovrin belongs to root, not to uucp, who runs dovrin under uuxqt; uuxqt*s runs of dovrin are refused (status 75, the job kept) until then: chown uucp:uucp /var/spool/dovrin"
  "upgrade keeps what is inside|mkdir -p \$spool/Errors; touch \$spool/Errors/Er0k.300|postinst configure 1.0.0||dir root:root 755 Errors Errors/Er0k.300|*belongs to root, not to uucp*"
  "a spool that group or others can write to is kept, with a warning|uucp_spool \$spool; chmod 1777 \$spool|postinst configure 1.0.0||dir uucp:uucp 1777|dovrin: warning: the spool directory /var/spool/dovrin can be written by group or others (mode 1777)*chmod go-w /var/spool/dovrin"
  "an Errors directory of another owner is kept, with a warning|uucp_spool \$spool; install -d -m 755 \$spool/Errors|postinst configure 1.0.0||dir uucp:uucp 700 Errors out|dovrin: warning: the Errors directory /var/spool/dovrin/Errors belongs to root*"
  "a link in the spool'"'"'s place is left alone, with a warning|ln -s /nonexistent \$spool|postinst configure||link -> /nonexistent|dovrin: warning: the spool directory /var/spool/dovrin is a symbolic link*"
  "a file in the spool'"'"'s place is left alone, with a warning|touch \$spool|postinst configure||file|*/var/spool/dovrin is not a directory*"
  "dpkg-reconfigure says it made the spool|:|$r postinst configure 1.0.0||dir uucp:uucp 700 out|dovrin: made the spool directory /var/spool/dovrin for uucp:uucp, mode 0700"
  "dpkg-reconfigure says a good spool is ready|uucp_spool \$spool|$r postinst configure 1.0.0||dir uucp:uucp 700 out|dovrin: the spool directory /var/spool/dovrin belongs to uucp and only uucp can write to it: ready"
  "dpkg-reconfigure says a good spool and Errors are ready|uucp_spool \$spool \$spool/Errors|$r postinst configure 1.0.0||dir uucp:uucp 700 Errors out|dovrin: the spool directory /var/spool/dovrin and its Errors belong to uucp*: ready"
  "dpkg-reconfigure warns about a spool of root|install -d -m 700 \$spool|$r postinst configure 1.0.0||dir root:root 700|dovrin: warning: the spool directory /var/spool/dovrin belongs to root*"
  "purge removes an empty spool|uucp_spool \$spool|postrm purge||absent|"
  "purge removes a spool whose Errors is empty|uucp_spool \$spool \$spool/Errors|postrm purge||absent|"
  "purge keeps a saved batch and says so|uucp_spool \$spool \$spool/Errors; touch \$spool/Errors/Er0k.300|postrm purge||dir uucp:uucp 700 Errors Errors/Er0k.300|dovrin: saved batches kept in /var/spool/dovrin/Errors: 1"
  "purge counts every saved batch|uucp_spool \$spool \$spool/Errors; touch \$spool/Errors/Er0k.300 \$spool/Errors/Erak.300|postrm purge||dir uucp:uucp 700 Errors Errors/Er0k.300 Errors/Erak.300|dovrin: saved batches kept in /var/spool/dovrin/Errors: 2"
  "purge keeps anything else in the spool and says so|uucp_spool \$spool; touch \$spool/notes|postrm purge||dir uucp:uucp 700 notes|dovrin: /var/spool/dovrin kept: other entries in it: 1"
  "purge leaves a link in the spool'"'"'s place|mkdir /var/spool/elsewhere; ln -s /var/spool/elsewhere \$spool|postrm purge||link -> /var/spool/elsewhere|dovrin: /var/spool/dovrin is not a directory; left as it is"
  "purge does not follow an Errors link out of the spool|uucp_spool \$spool /var/spool/elsewhere; touch /var/spool/elsewhere/Er0k.300; ln -s /var/spool/elsewhere \$spool/Errors|postrm purge||dir uucp:uucp 700 Errors|dovrin: /var/spool/dovrin kept: other entries in it: 1"
  "purge does not fail when the spool is removed under it|uucp_spool \$spool \$spool/Errors|postrm purge|$work/removed|absent|"
  "purge keeps and counts a batch saved while it runs|uucp_spool \$spool \$spool/Errors|postrm purge|$work/saved|dir uucp:uucp 700 Errors Errors/Er0k.3v0|dovrin: saved batches kept in /var/spool/dovrin/Errors: 1"
  "remove without purge keeps an empty spool|uucp_spool \$spool|postrm remove||dir uucp:uucp 700|"
  "upgrade keeps an out directory as it is|uucp_spool \$spool; install -d -m 755 \$spool/out; at=\$spool/out|postinst configure 1.0.0||dir root:root 755|"
  "purge removes a queue tree that holds no record|uucp_spool \$spool \$spool/out \$spool/out/hub \$spool/out/hub/tmp \$spool/out/hub/sending; touch \$spool/out/hub/lock \$spool/out/hub/flush-lock|postrm purge||absent|"
  "purge keeps queued records and says so|uucp_spool \$spool \$spool/out \$spool/out/hub \$spool/out/hub/tmp \$spool/out/hub/sending; touch \$spool/out/hub/q00000000000000000001 \$spool/out/hub/lock|postrm purge||dir uucp:uucp 700 out out/hub out/hub/lock out/hub/q00000000000000000001 out/hub/sending out/hub/tmp|dovrin: records queued for UUCP neighbours kept in /var/spool/dovrin/out: 1"
)
for c in "${cases[@]}"; do
    IFS="|" read -r name setup script path want want_said <<<"$c"
    if [[ $have_uucp == 0 && ( $setup == *uucp* || $want == *uucp* ) ]]; then
        echo "ok - $name # SKIP no uucp user and group on this system"
        continue
    fi
    find /var/spool /etc/default -mindepth 1 -delete
    cp "$work/root/etc/default/dovrin" /etc/default/dovrin
    at=$spool # a case'"'"'s set-up may look elsewhere
    eval "$setup" || { echo "not ok - $name: set-up failed"; failed=$((failed + 1)); continue; }
    read -r -a argv <<<"$script"
    envs=()
    while [[ ${argv[0]} == *=* ]]; do envs+=("${argv[0]}"); argv=("${argv[@]:1}"); done
    out=$(env "${envs[@]}" PATH="${path:+$path:}$work/no-systemd:$PATH" "$work/control/${argv[0]}" "${argv[@]:1}" 2>&1)
    rc=$?
    got=$(state "$at")
    problems=()
    [[ $rc -eq 0 ]] || problems+=("${argv[*]} ended with status $rc")
    [[ $got == "$want" ]] || problems+=("got:  $got" "want: $want")
    if [[ -z $want_said ]]; then
        [[ -z $out ]] || problems+=("said: $out" "want it to say nothing")
    else
        # shellcheck disable=SC2053
        [[ $out == $want_said ]] || problems+=("said: $out" "want: $want_said")
    fi
    [[ ! -e /var/spool/elsewhere ]] || [[ $(state /var/spool/elsewhere) == dir\ * ]] ||
        problems+=("/var/spool/elsewhere, outside the spool, changed: $(state /var/spool/elsewhere)")
    [[ $name != *"Errors link"* ]] || [[ -e /var/spool/elsewhere/Er0k.300 ]] ||
        problems+=("the file behind the Errors link is gone")
    if ((${#problems[@]})); then
        echo "not ok - $name"
        printf "#   %s\n" "${problems[@]}"
        failed=$((failed + 1))
    else
        echo "ok - $name"
        passed=$((passed + 1))
    fi
done
echo "'"$me"': $passed passed, $failed failed"
((failed == 0))
'

#!/usr/bin/env bash
# The package's maintainer scripts, as built into the .deb, on every state
# the spool directory can be found in: postinst makes /var/spool/dovrin for
# uucp only where nothing is in its place and the uucp user exists; postrm
# removes it at a purge only when it holds no saved batch.
#
# Catches a postinst that takes over a spool an administrator set up (its
# owner, mode or contents, or a link or file in its place) or makes one for
# a uucp user that does not exist, and a postrm that throws saved mail away
# at a purge or leaves a spool without mail behind.
#
#   tests/e2e/maintainer_scripts_test.sh dovrin_VERSION_ARCH.deb   (as root)
#
# Runs in a private mount namespace with a tmpfs over /var/spool, so the
# machine's own spool is never touched and nothing is left behind. Not as
# root it skips.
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
for s in postinst postrm; do
    [[ -x $work/control/$s ]] || { echo "$me: no $s in $deb" >&2; exit 2; }
done

# The body runs inside the namespace; the mount goes away with it.
export work
exec unshare --mount --propagation private bash -u -o pipefail -c '
spool=/var/spool/dovrin
mount -t tmpfs -o mode=0755 dovrin-test /var/spool || { echo "cannot mount a tmpfs over /var/spool" >&2; exit 2; }

# A getent that knows no uucp, for a system without the user.
mkdir "$work/no-uucp"
printf "#!/bin/sh\nexit 2\n" >"$work/no-uucp/getent"
chmod 755 "$work/no-uucp/getent"

state() { # what is at the spool: absent, a link, a file, or a directory with its entries
    if [[ -L $spool ]]; then
        echo "link -> $(readlink "$spool")"
    elif [[ -d $spool ]]; then
        echo "dir $(stat -c "%U:%G %a" "$spool")$(cd "$spool" && find . -mindepth 1 | sort | sed "s|^\./| |" | tr -d "\n")"
    elif [[ -e $spool ]]; then
        echo "file"
    else
        echo "absent"
    fi
}

have_uucp=0
getent passwd uucp >/dev/null && getent group uucp >/dev/null && have_uucp=1

passed=0 failed=0
# NAME | set-up commands | script and its arguments | PATH first entry | state wanted afterwards
cases=(
  "fresh install|:|postinst configure||dir uucp:uucp 700"
  "fresh install without a uucp user|:|postinst configure|$work/no-uucp|absent"
  "upgrade keeps an owner and mode given by hand|mkdir \$spool; chown root:uucp \$spool; chmod 2770 \$spool|postinst configure 1.0.0||dir root:uucp 2770"
  "upgrade keeps what is inside|mkdir -p \$spool/Errors; touch \$spool/Errors/Er0k.300|postinst configure 1.0.0||dir root:root 755 Errors Errors/Er0k.300"
  "a link in the spool'"'"'s place is left alone|ln -s /nonexistent \$spool|postinst configure||link -> /nonexistent"
  "a file in the spool'"'"'s place is left alone|touch \$spool|postinst configure||file"
  "purge removes an empty spool|install -d -o uucp -g uucp -m 700 \$spool|postrm purge||absent"
  "purge removes a spool whose Errors is empty|install -d -o uucp -g uucp -m 700 \$spool \$spool/Errors|postrm purge||absent"
  "purge keeps a saved batch|install -d -o uucp -g uucp -m 700 \$spool \$spool/Errors; touch \$spool/Errors/Er0k.300|postrm purge||dir uucp:uucp 700 Errors Errors/Er0k.300"
  "purge keeps anything else in the spool|install -d -o uucp -g uucp -m 700 \$spool; touch \$spool/notes|postrm purge||dir uucp:uucp 700 notes"
  "purge leaves a link in the spool'"'"'s place|mkdir /var/spool/elsewhere; ln -s /var/spool/elsewhere \$spool|postrm purge||link -> /var/spool/elsewhere"
  "remove without purge keeps an empty spool|install -d -o uucp -g uucp -m 700 \$spool|postrm remove||dir uucp:uucp 700"
)
for c in "${cases[@]}"; do
    IFS="|" read -r name setup script path want <<<"$c"
    if [[ $have_uucp == 0 && ( $setup == *uucp* || $want == *uucp* ) ]]; then
        echo "ok - $name # SKIP no uucp user and group on this system"
        continue
    fi
    find /var/spool -mindepth 1 -delete
    eval "$setup" || { echo "not ok - $name: set-up failed"; failed=$((failed + 1)); continue; }
    read -r -a argv <<<"$script"
    out=$(PATH="${path:+$path:}$PATH" "$work/control/${argv[0]}" "${argv[@]:1}" 2>&1)
    rc=$?
    got=$(state)
    if [[ $rc -eq 0 && $got == "$want" ]]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "not ok - $name"
        echo "#   $script ended with status $rc${out:+: $out}"
        echo "#   got:  $got"
        echo "#   want: $want"
        failed=$((failed + 1))
    fi
done
echo "'"$me"': $passed passed, $failed failed"
((failed == 0))
'

#!/usr/bin/env bash
# The package's wrapper, /usr/sbin/dovrin, as built into the .deb, on every
# set-up it must refuse and the ones it must let through: the spool missing,
# a link, a file, another user's, open to group or others; its Errors the
# same; rmail not along PATH or not runnable; run as root; DOVRIN from the
# environment and from /etc/default/dovrin, which must be read and never run.
#
# Catches a wrapper that reads any of the batch before it refuses (the
# batch would come again short), lets a broken set-up through to delivery,
# refuses with another status than 75 or with no line that names the fix,
# or does not log that line to mail.err,
# runs a command hidden in /etc/default/dovrin, or changes what the program
# gets: its standard input, its arguments, its status, DOVRIN.
#
#   tests/e2e/wrapper_test.sh dovrin_VERSION_ARCH.deb   (as root)
#
# Runs in a private mount namespace with tmpfs over /var/spool,
# /usr/libexec and /etc/default, where the wrapper finds a stand-in for the
# program that records what it got, and over /dev, where a log socket of
# the test's own (python3; without it the log is not looked at) receives
# what the wrapper logs; any rmail of the machine's in /usr/bin, /bin,
# /usr/sbin, /sbin or /usr/local is hidden there by an overlay; the
# machine's own files are never touched and nothing is left behind. Not as
# root, or without a uucp user, it skips.
set -u -o pipefail
me=wrapper_test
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

# The body runs inside the namespace; the mounts go away with it. Run, not
# exec'd, so that the trap above still removes the work directory.
export work
unshare --mount --propagation private bash -u -o pipefail -c '
for d in /var/spool /usr/libexec /etc/default /dev; do
    mount -t tmpfs -o mode=0755 dovrin-test "$d" || { echo "cannot mount a tmpfs over $d" >&2; exit 2; }
done
# Whatever mail system this machine has, its rmail is not seen here: each
# system directory that holds one is covered by an overlay whose upper
# layer has a whiteout in its place, so the cases without an rmail hold on
# any machine, and no case can reach the machine'"'"'s own.
mkdir -p "$work/hide" && mount -t tmpfs -o mode=0700 dovrin-test "$work/hide" ||
    { echo "cannot mount a tmpfs for the overlays" >&2; exit 2; }
hidden=0
for d in /usr/bin /bin /usr/sbin /sbin /usr/local/bin /usr/local/sbin; do
    [[ -L $d ]] && continue                  # merged /usr: covered where it leads
    [[ -e $d/rmail || -L $d/rmail ]] || continue
    hidden=$((hidden + 1))
    h=$work/hide/$hidden
    mkdir -p "$h/upper" "$h/work" && mknod "$h/upper/rmail" c 0 0 &&
        mount -t overlay overlay -o "lowerdir=$d,upperdir=$h/upper,workdir=$h/work" "$d" ||
        { echo "cannot hide $d/rmail" >&2; exit 2; }
done
for d in /usr/bin /bin /usr/sbin /sbin /usr/local/bin /usr/local/sbin; do
    [[ ! -e $d/rmail ]] || { echo "$d/rmail is still seen" >&2; exit 2; }
done
# A /dev of the few devices the cases use, and a log socket that writes
# each message it gets as a line of $work/log.
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 444 /dev/urandom c 1 9 &&
    ln -s /proc/self/fd /dev/fd || { echo "cannot make /dev" >&2; exit 2; }
: >"$work/log"
if command -v python3 >/dev/null; then
    python3 -c "
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(\"/dev/log\")
os.chmod(\"/dev/log\", 0o666)
print(\"ready\", flush=True)
with open(sys.argv[1], \"ab\", buffering=0) as log:
    while True:
        log.write(s.recv(65536).replace(b\"\\n\", b\" \") + b\"\\n\")
" "$work/log" >"$work/log.ready" 2>/dev/null &
    listener=$!
    trap "kill $listener" EXIT
    for ((i = 0; i < 50; i++)); do [[ -s $work/log.ready ]] && break; sleep 0.1; done
fi
have_log=0
[[ -S /dev/log ]] && have_log=1
((have_log)) || echo "# no python3: what the wrapper logs is not looked at"
spool=/var/spool/dovrin
t=/var/spool/t                          # what the cases use, reachable by uucp
wrapper=/usr/libexec/dovrin/dovrin      # a copy of /usr/sbin/dovrin, as the link is in the package
mkdir -p /usr/libexec/dovrin "$t/bin" "$t/noexec" "$t/rec"
chmod 1777 "$t/rec"
cp "$work/root/usr/sbin/dovrin" "$wrapper"
cp "$work/root/usr/libexec/dovrin/spool.sh" /usr/libexec/dovrin/
# The stand-in for the program: what it got, and the status it is told to give.
cat >/usr/libexec/dovrin/receive <<EOF
#!/bin/sh
cat >$t/rec/stdin
printf "%s\n" "\$@" >$t/rec/argv
printf "%s" "\${DOVRIN-unset}" >$t/rec/dovrin
exit \${STANDIN_STATUS:-0}
EOF
chmod 755 /usr/libexec/dovrin/receive
printf "#!/bin/sh\nexit 0\n" >"$t/bin/rmail"
printf "#!/bin/sh\nexit 0\n" >"$t/noexec/rmail"
chmod 755 "$t/bin/rmail"
chmod 644 "$t/noexec/rmail"
good_path=$t/bin:/usr/bin:/bin
# A batch-sized input with every byte value in it.
head -c 70000 /dev/urandom >"$work/input"

uucp_spool() { install -d -o uucp -g uucp -m 700 "$@"; }
default_file() { printf "%s\n" "$@" >/etc/default/dovrin; }

passed=0 failed=0
# NAME | set-up commands | user | environment (after env -i) | status | what standard
# error must match (a pattern; empty: nothing) | DOVRIN the program must get
# (empty: the program must not run)
cases=(
  "a good set-up runs the program with the batch, the words and DOVRIN|uucp_spool \$spool|uucp|PATH=$good_path|0||/var/spool/dovrin"
  "the program'"'"'s status is the wrapper'"'"'s|uucp_spool \$spool|uucp|PATH=$good_path STANDIN_STATUS=33|33||/var/spool/dovrin"
  "a good Errors directory is let through|uucp_spool \$spool \$spool/Errors|uucp|PATH=$good_path|0||/var/spool/dovrin"
  "a missing spool is refused, naming dpkg-reconfigure|:|uucp|PATH=$good_path|75|dovrin: the spool directory /var/spool/dovrin does not exist: run dpkg-reconfigure dovrin as root to make it|"
  "a spool that is a link to a good directory is refused|uucp_spool $t/real; ln -s $t/real \$spool|uucp|PATH=$good_path|75|*/var/spool/dovrin is a symbolic link, not a directory: move it away, then run dpkg-reconfigure dovrin as root|"
  "a spool that is a file is refused|touch \$spool|uucp|PATH=$good_path|75|*/var/spool/dovrin is not a directory*|"
  "a spool of another owner is refused, naming chown|install -d -m 755 \$spool|uucp|PATH=$good_path|75|*/var/spool/dovrin belongs to root, not to uucp, who runs dovrin: chown uucp /var/spool/dovrin*|"
  "a spool that its group can write to is refused|uucp_spool \$spool; chmod 770 \$spool|uucp|PATH=$good_path|75|*/var/spool/dovrin can be written by group or others (mode 770): chmod go-w /var/spool/dovrin|"
  "a sticky spool open to all is refused|uucp_spool \$spool; chmod 1777 \$spool|uucp|PATH=$good_path|75|*(mode 1777)*|"
  "a spool its owner cannot write to is refused|uucp_spool \$spool; chmod 500 \$spool|uucp|PATH=$good_path|75|*/var/spool/dovrin is not open to its owner (mode 500)*|"
  "an Errors directory of another owner is refused|uucp_spool \$spool; install -d -m 700 \$spool/Errors|uucp|PATH=$good_path|75|*Errors directory /var/spool/dovrin/Errors belongs to root*|"
  "an Errors directory open to others is refused|uucp_spool \$spool \$spool/Errors; chmod 777 \$spool/Errors|uucp|PATH=$good_path|75|*Errors directory*(mode 777)*|"
  "an Errors that is a link is refused|uucp_spool \$spool $t/real; ln -s $t/real \$spool/Errors|uucp|PATH=$good_path|75|*Errors*is a symbolic link, not a directory: move it away: dovrin makes a new one|"
  "root is refused a spool of uucp, naming runuser|uucp_spool \$spool|root|PATH=$good_path|75|dovrin: running as root, but the spool directory /var/spool/dovrin belongs to uucp: run dovrin as uucp (runuser -u uucp -- dovrin < batch)|"
  "no rmail under uuxqt names the system'"'"'s command-path line|uucp_spool \$spool|uucp|PATH=/usr/bin:/bin UU_MACHINE=hubsite|75|dovrin: no rmail along PATH (/usr/bin:/bin): name its directory, /usr/sbin, in the command-path line of system hubsite in /etc/uucp/sys, or leave that line out|"
  "no rmail by hand names the command-path line too|uucp_spool \$spool|uucp|PATH=/usr/bin:/bin|75|*no rmail along PATH*command-path line in /etc/uucp/sys|"
  "a first rmail that cannot run is refused, as the program would fail on it|uucp_spool \$spool|uucp|PATH=$t/noexec:$good_path|75|dovrin: $t/noexec/rmail, the first rmail along PATH*cannot be run|"
  "rmail in a later PATH element is found|uucp_spool \$spool|uucp|PATH=/usr/bin::/bin:$t/bin|0||/var/spool/dovrin"
  "DOVRIN in the environment wins over the default file|uucp_spool $t/other|uucp|PATH=$good_path DOVRIN=$t/other|0||$t/other"
  "an empty DOVRIN in the environment is refused|uucp_spool \$spool|uucp|PATH=$good_path DOVRIN=|75|dovrin: DOVRIN is empty (DOVRIN in the environment)*|"
  "a DOVRIN with a trailing slash is judged as the directory itself|uucp_spool $t/real; ln -s $t/real $t/link|uucp|PATH=$good_path DOVRIN=$t/link/|75|*$t/link is a symbolic link*|"
  "the default file moves the spool (double quotes)|uucp_spool $t/moved; default_file \"DOVRIN=\\\"$t/moved\\\"\"|uucp|PATH=$good_path|0||$t/moved"
  "the default file: export, single quotes, a comment, the last line wins|uucp_spool $t/moved; default_file \"DOVRIN=/nowhere\" \"  export DOVRIN='"'"'$t/moved'"'"'   # moved\"|uucp|PATH=$good_path|0||$t/moved"
  "a missing default file means /var/spool/dovrin|uucp_spool \$spool; rm /etc/default/dovrin|uucp|PATH=$good_path|0||/var/spool/dovrin"
  "a command in the default file is never run|uucp_spool \$spool; default_file \"# spool\" \"DOVRIN=\\\$(touch $t/ran)\"|uucp|PATH=$good_path|75|dovrin: line 2 of /etc/default/dovrin: cannot read the value of DOVRIN (write it as DOVRIN=/var/spool/dovrin)|"
  "a default value the shell would expand is refused|uucp_spool \$spool; default_file \"DOVRIN=/var/spool/*\"|uucp|PATH=$good_path|75|*line 1 of /etc/default/dovrin*|"
)
for c in "${cases[@]}"; do
    IFS="|" read -r name setup user envs want_rc want_err want_dovrin <<<"$c"
    rm -rf -- "$spool" "$t/real" "$t/link" "$t/other" "$t/moved" "$t/ran" "$t/rec"/*
    log_before=$(wc -l <"$work/log")
    cp "$work/root/etc/default/dovrin" /etc/default/dovrin
    eval "$setup" || { echo "not ok - $name: set-up failed"; failed=$((failed + 1)); continue; }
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
        [[ $want_rc == 75 ]] && want_log="<19>* dovrin: ${err#dovrin: }"
        for ((i = 0; i < 20; i++)); do
            [[ -z $want_log || $(wc -l <"$work/log") -gt $log_before ]] && break
            sleep 0.1
        done
        logged=$(tail -n +"$((log_before + 1))" "$work/log")
        if [[ -z $want_log ]]; then
            [[ -z $logged ]] || problems+=("logged: $logged")
        else
            # shellcheck disable=SC2053
            [[ $logged == $want_log && $logged != *$'"'"'\n'"'"'* ]] || problems+=("logged: $logged" "want:   $want_log")
        fi
    fi
    if [[ -n $want_dovrin ]]; then
        if [[ ! -e $t/rec/stdin ]]; then
            problems+=("the program did not run")
        else
            cmp -s "$t/rec/stdin" "$work/input" || problems+=("the program got $(stat -c %s "$t/rec/stdin") bytes of standard input, not the 70000 given")
            [[ $(cat "$t/rec/argv") == $'"'"'one\ntwo words'"'"' ]] || problems+=("arguments: $(cat "$t/rec/argv")")
            [[ $(cat "$t/rec/dovrin") == "$want_dovrin" ]] || problems+=("DOVRIN: $(cat "$t/rec/dovrin"), want $want_dovrin")
        fi
    else
        [[ ! -e $t/rec/stdin ]] || problems+=("the program ran")
        cmp -s "$work/rest" "$work/input" || problems+=("the wrapper read $((70000 - $(stat -c %s "$work/rest"))) bytes of the batch")
    fi
    [[ ! -e $t/ran ]] || problems+=("a command in /etc/default/dovrin ran")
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

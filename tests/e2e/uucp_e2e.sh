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
# UUCP's sys file and a macro to exim's configuration. Everything it adds is
# taken away again when it ends (trap on EXIT); set DOVRIN_E2E_KEEP=1 to keep
# it for a look. Not as root it skips. It refuses to run where dovrin is
# installed already or /var/spool/dovrin exists: it could not leave them as
# they were.
#
# dovrin pauses 3 s after each delivered message; a full run delivers seven
# messages and takes about half a minute (plus the install on a new machine).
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

export LC_ALL=C
PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH

remote=dvtestr                        # the remote UUCP system of the test
base=/var/spool/dovrin                # the package's spool for broken batches
wrapper=/usr/libexec/dovrin/dovrin    # the package's wrapper for uuxqt
users=(dvtesta dvtestb)               # local mail recipients
marker="dovrin e2e test user"         # GECOS of the test users
block_begin="# BEGIN dovrin e2e test (removed when the test ends)"
block_end="# END dovrin e2e test"
uuxqt_timeout=180                     # s; a run of three messages takes ~10 s
mail_timeout=30                       # s to wait for exim to finish delivering

passed=0
failed=0
ok() {
    passed=$((passed + 1))
    echo "ok - $*"
}
not_ok() {
    failed=$((failed + 1))
    echo "not ok - $1"
    shift
    local line
    for line in "$@"; do printf '#   %s\n' "$line"; done
}
die() {
    echo "$me: setup failed: $*" >&2
    exit 1
}

# --- undo stack: each setup step pushes the command that reverses it --------
undo=()
push_undo() { undo+=("$(printf '%q ' "$@")"); }
run_undo() {
    local rc=$? i
    if [[ ${DOVRIN_E2E_KEEP:-0} == 1 ]]; then
        echo "$me: DOVRIN_E2E_KEEP=1: leaving the test set-up in place; to remove it run:"
        for ((i = ${#undo[@]} - 1; i >= 0; i--)); do echo "    ${undo[i]}"; done
        exit "$rc"
    fi
    for ((i = ${#undo[@]} - 1; i >= 0; i--)); do
        eval "${undo[i]}" >/dev/null 2>&1 || echo "$me: cleanup step failed: ${undo[i]}" >&2
    done
    exit "$rc"
}
trap run_undo EXIT
trap 'exit 130' INT TERM HUP

# A file that may or may not exist now: put it back as it is when the test
# ends (restore a copy, or remove it if it was not there).
keep_file() {
    local f=$1 copy
    if [[ -e $f ]]; then
        copy=$work/saved$(printf %s "$f" | tr / _)
        cp -p -- "$f" "$copy" || die "cannot back up $f"
        push_undo cp -p -- "$copy" "$f"
    else
        push_undo rm -f -- "$f"
    fi
}

# A log or mailbox the test appends to: remove it at the end if the test
# created it; otherwise leave it (never truncate a mailbox as root) and
# remember its size, so that only what this test added is looked at.
declare -A offset
watch_file() {
    local f=$1
    if [[ -e $f ]]; then
        offset[$f]=$(stat -c %s -- "$f")
    else
        offset[$f]=0
        push_undo rm -f -- "$f"
    fi
}
new_part() { # FILE: what was appended since watch_file / since_now
    local f=$1
    [[ -e $f ]] && tail -c +"$((offset[$f] + 1))" -- "$f"
    return 0
}
since_now() { offset[$1]=$( [[ -e $1 ]] && stat -c %s -- "$1" || echo 0); }

# strip_block FILE: remove what an earlier run added between the markers.
strip_block() {
    local tmp
    tmp=$(awk -v b="$block_begin" -v e="$block_end" '$0 == b { skip = 1 } !skip { print } $0 == e { skip = 0 }' "$1") &&
        printf '%s' "${tmp:+$tmp$'\n'}" >"$1"
}

# Two runs at once would share users, system name and configuration.
exec 9<"$0"
flock -n 9 || die "another run of $0 is going on"

# The package is installed and purged here. Where it is installed already, or
# its spool or wrapper directory exists, that would not leave them as they were.
pkg_status() { dpkg-query -W -f='${db:Status-Status}' dovrin 2>/dev/null; }
case $(pkg_status) in
'' | not-installed | config-files) ;;
*) die "the dovrin package is installed ($(pkg_status)); this test installs and purges its own (dpkg --purge dovrin first)" ;;
esac
for d in "$base" "${wrapper%/*}"; do
    [[ -e $d || -L $d ]] && die "$d exists; this test would not leave it as it is (move it away first)"
done

work=$(mktemp -d "${DOVRIN_E2E_TMP:-/var/tmp}/dovrin-e2e.XXXXXX") || die "mktemp"
push_undo rm -rf -- "$work"
chmod 755 "$work"

# --- packages ----------------------------------------------------------------
missing=()
for p in uucp exim4-daemon-light; do
    [[ $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) == installed ]] || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "$me: installing ${missing[*]} (they stay installed)"
    # --no-remove: never replace another mail system on a developer's machine.
    { timeout 600 apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -q --no-remove \
            -o DPkg::Lock::Timeout=120 --no-install-recommends uucp exim4-daemon-light; } \
        >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; die "apt-get install failed"; }
fi
for f in /usr/sbin/uuxqt /usr/lib/uucp/uuchk /usr/sbin/rmail /usr/sbin/exim4 /usr/sbin/update-exim4.conf; do
    [[ -x $f ]] || die "missing $f"
done

# --- exim: deliver locally, without waiting for DNS --------------------------
# Without a hard-coded primary host name exim looks the machine's name up,
# which can stall each delivery for seconds.
macros=/etc/exim4/exim4.conf.localmacros
if [[ -e $macros ]] && grep -qxF "$block_begin" "$macros"; then # left by a killed run
    strip_block "$macros"
    [[ -s $macros ]] || rm -f -- "$macros"
    update-exim4.conf || die "update-exim4.conf"
fi
if ! grep -qs '^[[:space:]]*MAIN_HARDCODE_PRIMARY_HOSTNAME[[:space:]]*=' "$macros"; then
    push_undo update-exim4.conf # runs after the macros file is back
    keep_file "$macros"
    printf '%s\nMAIN_HARDCODE_PRIMARY_HOSTNAME = %s\n%s\n' "$block_begin" \
        "$(hostname 2>/dev/null || echo localhost)" "$block_end" >>"$macros"
    update-exim4.conf || die "update-exim4.conf"
fi
mailhost=$(exim4 -bP primary_hostname 2>/dev/null | sed -n 's/^primary_hostname = //p')
[[ -n $mailhost ]] || die "cannot read exim's primary_hostname"

# Where exim puts mail for a local part, asked of exim itself: a file named
# by the routing (root and postmaster: /var/mail/mail on Debian) or the
# recipient's spool mailbox.
mailbox_of() {
    local out first
    out=$(exim4 -bt "$1" 2>/dev/null) || return 1
    first=${out%%$'\n'*}
    if [[ $first == *' -> /'* ]]; then
        echo "${first##* -> }"
    elif [[ $out == *'transport = mail_spool'* ]]; then
        echo "/var/mail/${first%%@*}"
    else
        return 1
    fi
}

# --- UUCP's own idea of its files ------------------------------------------
uuchk_out=$(/usr/lib/uucp/uuchk 2>/dev/null)
uuchk_get() { sed -n "s/^$1[: ]*//p" <<<"$uuchk_out" | head -n 1; }
sysfile=$(uuchk_get 'sys file')
spool=$(uuchk_get 'Spool directory')
uulog=$(uuchk_get 'Log file')
uudebug=$(uuchk_get 'Debug file')
[[ -n $sysfile && -n $spool && -n $uulog && -n $uudebug ]] || die "cannot read UUCP's file names from uuchk"

# Mail that exim could not deliver to the test users must not stay queued.
drop_queued_test_mail="exiqgrep -i -r '^(${users[0]}|${users[1]})@' | xargs -r exim4 -Mrm"

# --- leftovers of an earlier run that was killed ----------------------------
sh -c "$drop_queued_test_mail" >/dev/null 2>&1
if [[ -e $sysfile ]] && grep -qxF "$block_begin" "$sysfile"; then
    strip_block "$sysfile"
    [[ -s $sysfile ]] || rm -f -- "$sysfile"
fi
rm -rf -- "${spool:?}/$remote" "$spool/.Failed/$remote"
for u in "${users[@]}"; do
    if getent passwd "$u" >/dev/null; then
        [[ $(getent passwd "$u" | cut -d: -f5) == "$marker" ]] || die "user $u exists and is not a test user"
        old_home=$(getent passwd "$u" | cut -d: -f6)
        userdel "$u" || die "userdel $u"
        old_work=${old_home%/home/*}
        [[ $old_work == */dovrin-e2e.* && -d $old_work ]] && rm -rf -- "$old_work"
    fi
    rm -f -- "/var/mail/$u"
done

# --- test users --------------------------------------------------------------
mkdir -p "$work/home" && chmod 755 "$work/home" || die "mkdir home"
for u in "${users[@]}"; do
    # exim delivers as the user and needs a home directory to change into.
    useradd -m -d "$work/home/$u" -s /usr/sbin/nologin -c "$marker" "$u" || die "useradd $u"
    push_undo userdel "$u"
    push_undo rm -f -- "/var/mail/$u"
    [[ $(mailbox_of "$u") == "/var/mail/$u" ]] ||
        die "exim does not deliver $u to /var/mail/$u (this test needs Debian's default local delivery)"
done
push_undo sh -c "$drop_queued_test_mail"
pm_box=$(mailbox_of postmaster) || die "cannot find where exim delivers postmaster's mail"
uucp_box=$(mailbox_of uucp) || die "cannot find where exim delivers uucp's mail"
watch_file "$pm_box"
watch_file "$uucp_box"

# --- the package --------------------------------------------------------------
# Installed with dpkg as an administrator would: it brings the program, the
# wrapper that sets DOVRIN (uuxqt passes only a fixed environment) and the
# spool directory. Purged when the test ends; the spool did not exist before.
mkdir -p "$work/rec" || die "mkdir"
dpkg_install() {
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; die "dpkg -i $deb failed"; }
}
push_undo rm -rf -- "$base"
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
[[ -z $(find "$base" -mindepth 1 2>/dev/null) ]] || problems+=("$base is not empty")
[[ -x /usr/sbin/dovrin && -x $wrapper ]] || problems+=("no /usr/sbin/dovrin or no $wrapper")
for f in /usr/share/man/man8/dovrin.8.gz /usr/share/doc/dovrin/README.Debian /usr/share/doc/dovrin/copyright; do
    [[ -f $f ]] || problems+=("no $f")
done
if ((${#problems[@]})); then
    not_ok "install: dpkg -i made the program, the wrapper and a private spool for uucp" "${problems[@]}"
else
    ok "install: dpkg -i made the program, the wrapper and $base (uucp:uucp, 0700)"
fi

# An administrator's own owner and mode survive a reinstall, which runs the
# configure step again; put back for the cases below.
chown root:uucp "$base" && chmod 2770 "$base" || die "chmod $base"
dpkg_install
got=$(stat -c '%U:%G %a' "$base")
if [[ $got == "root:uucp 2770" ]]; then
    ok "reinstall: the spool keeps the owner and mode an administrator gave it"
else
    not_ok "reinstall: the spool's owner and mode changed" "got '$got', want 'root:uucp 2770'"
fi
# chmod keeps a directory's set-group-ID bit unless told to clear it.
chown uucp:uucp "$base" && chmod 0700 "$base" && chmod g-s "$base" || die "chmod $base"

# --- the remote system in UUCP's sys file ------------------------------------
keep_file "$sysfile"
cat >>"$sysfile" <<EOF
$block_begin
system $remote
commands rmail dovrin
command-path ${wrapper%/*} /bin /usr/bin /usr/local/bin /usr/sbin
$block_end
EOF
grep -q "^ May execute .*dovrin" < <(/usr/lib/uucp/uuchk 2>/dev/null) || die "uuchk does not list dovrin for $remote"

# --- spool and logs ---------------------------------------------------------
for d in .Failed .Temp .Xqtdir; do
    [[ -e $spool/$d ]] || push_undo rm -rf -- "$spool/$d"
done
push_undo rm -rf -- "$spool/.Failed/$remote"
push_undo rm -rf -- "$spool/$remote"
watch_file "$uulog"
watch_file "$uudebug"
install -d -o uucp -g uucp -m 755 "$spool/$remote" "$spool/$remote/X." "$spool/$remote/D." || die "spool"

# --- batches ------------------------------------------------------------------
# record NAME SENDER ADDRESSES LINES: a message from SENDER with a body of
# LINES numbered lines, as file rec/NAME.msg, and the batch record for it
# (header line and message) as rec/NAME.rec. The "From " line starts the
# message, as UUCP mail does; exim takes the envelope sender from it.
record() {
    local name=$1 sender=$2 addrs=$3 lines=$4 i
    local r=$work/rec/$name
    for ((i = 1; i <= lines; i++)); do
        printf '%s %04d/%d the quick brown fox jumps over the lazy dog\n' "$name" "$i" "$lines"
    done >"$r.body"
    {
        printf 'From %s %s\n' "$sender" "$(date '+%a %b %e %H:%M:%S %Y')"
        printf 'Subject: dovrin e2e %s\nTo: %s\n\n' "$name" "$(sed 's/  */, /g' <<<"$addrs")"
        cat "$r.body"
    } >"$r.msg"
    printf '%s\n' "$sender" >"$r.sender"
    { printf '%07d %04x %s\n' "$(stat -c %s "$r.msg")" $((RANDOM)) "$addrs"; cat "$r.msg"; } >"$r.rec"
}
rec() { printf '%s/rec/%s.rec' "$work" "$1"; }

# submit NAME BATCH REQUESTER: the execution request that uucico would leave
# after receiving a "uux - REMOTE!dovrin" job: data file first, then the X.
# file, both owned by uucp. Sets job_x and job_d to the file names.
submit() {
    local name=$1 batch=$2 requester=$3
    job_x=X.${remote}X$name
    job_d=D.${remote}B$name
    install -o uucp -g uucp -m 644 -- "$batch" "$spool/$remote/D./$job_d" || die "install $job_d"
    printf 'U %s %s\nF %s\nI %s\nC dovrin\n' "$requester" "$remote" "$job_d" "$job_d" >"$work/$job_x"
    install -o uucp -g uucp -m 644 -- "$work/$job_x" "$spool/$remote/X./$job_x" || die "install $job_x"
}

run_uuxqt() {
    local what=$1 rc f
    rm -f -- "/var/mail/${users[0]}" "/var/mail/${users[1]}"
    for f in "$uulog" "$uudebug" "$pm_box" "$uucp_box" "/var/mail/${users[0]}" "/var/mail/${users[1]}"; do
        since_now "$f"
    done
    timeout "$uuxqt_timeout" /usr/sbin/uuxqt -s "$remote" -x execute
    rc=$?
    if [[ $rc -ne 0 ]]; then
        not_ok "$what: uuxqt ended with status $rc" "$(new_part "$uulog")"
        return 1
    fi
    if [[ -e $spool/$remote/X./$job_x && ! -e $spool/.Failed/$remote/X./$job_x ]] &&
        ! grep -qF "Executing $job_x" < <(new_part "$uulog"); then
        not_ok "$what: uuxqt did not take up $job_x (another uuxqt holding the lock?)"
        return 1
    fi
    return 0
}

new_count() { # BOX: messages added since the last run_uuxqt
    local n
    n=$(new_part "$1" | grep -c '^From ')
    echo "${n:-0}"
}

# wait_mail BOX N...: until each mailbox has N new messages, then until
# exim's queue is empty, so that a late extra delivery is not missed.
wait_mail() {
    local deadline=$((SECONDS + mail_timeout)) all i n
    while :; do
        all=1
        for ((i = 1; i < $#; i += 2)); do
            n=$((i + 1))
            [[ $(new_count "${!i}") -ge ${!n} ]] || all=0
        done
        ((all)) && break
        ((SECONDS < deadline)) || break
        sleep 0.2
    done
    while [[ $(exim4 -bpc 2>/dev/null || echo 0) -ne 0 ]] && ((SECONDS < deadline)); do sleep 0.2; done
}

# check_mailbox WHAT USER NAME...: USER's mailbox holds exactly the messages
# NAME..., each with its body byte for byte and with its sender from the
# message's "From " line as envelope sender.
check_mailbox() {
    local what=$1 user=$2
    shift 2
    local box=/var/mail/$user dir=$work/split.$user.$RANDOM problems=() got=() f name sender
    mkdir -p "$dir"
    if [[ -e $box ]]; then
        awk -v dir="$dir" '/^From / { if (out) close(out); out = sprintf("%s/%03d", dir, ++n) } out { print > out }' "$box"
    fi
    for f in "$dir"/*; do
        [[ -e $f ]] || continue
        name=$(sed -n '1,/^$/s/^Subject: dovrin e2e //p' "$f" | head -n 1)
        got+=("${name:-?}")
        if [[ -z $name || ! -e $work/rec/$name.msg ]]; then
            problems+=("unexpected message: $(head -n 1 "$f")")
            continue
        fi
        sender=$(cat "$work/rec/$name.sender")
        head -n 1 "$f" | grep -q "^From $sender@$mailhost " ||
            problems+=("$name: envelope line is '$(head -n 1 "$f")', want sender $sender@$mailhost")
        sed -n '1,/^$/p' "$f" | grep -qxF "Return-path: <$sender@$mailhost>" ||
            problems+=("$name: no 'Return-path: <$sender@$mailhost>'")
        # The body follows the first empty line; the mailbox adds one empty
        # line after each message.
        sed '1,/^$/d' "$f" | sed '$d' | cmp -s - "$work/rec/$name.body" ||
            problems+=("$name: body differs from the one sent ($(sed '1,/^$/d' "$f" | sed '$d' | wc -c) bytes, want $(stat -c %s "$work/rec/$name.body"))")
    done
    local want_sorted got_sorted
    want_sorted=$(printf '%s\n' "$@" | sort | paste -sd' ')
    got_sorted=$(printf '%s\n' "${got[@]}" | sed '/^$/d' | sort | paste -sd' ')
    [[ $got_sorted == "$want_sorted" ]] || problems+=("messages: got [$got_sorted], want [$want_sorted]")
    if ((${#problems[@]})); then
        not_ok "$what: mailbox of $user" "${problems[@]}"
    else
        ok "$what: mailbox of $user holds $* with their senders and bodies"
    fi
}

# =============================================================================
# Case 1: a clean batch of three records for two users. The second record
# has both users as addresses; the third is larger than a pipe buffer.
a=${users[0]} b=${users[1]}
record c1r1 alice "$a" 3
record c1r2 bob "$a  $b" 12
record c1r3 carol "$b" 400
cat "$(rec c1r1)" "$(rec c1r2)" "$(rec c1r3)" >"$work/batch1"

submit 0001 "$work/batch1" alice
t0=$SECONDS
if run_uuxqt "case 1"; then
    echo "# case 1: uuxqt ran for $((SECONDS - t0)) s"
    wait_mail "/var/mail/$a" 2 "/var/mail/$b" 2
    check_mailbox "case 1" "$a" c1r1 c1r2
    check_mailbox "case 1" "$b" c1r2 c1r3

    log=$(new_part "$uulog")
    debug=$(new_part "$uudebug")
    if grep -qF "$remote alice (" <<<"$log" && grep -qF "Executing $job_x (dovrin)" <<<"$log" &&
        ! grep -qF -e "Execution failed ($job_x)" -e "Exit status" <<<"$log" &&
        grep -q "Exit status 0\$" <<<"$debug"; then
        ok "case 1: uuxqt's log shows the run of dovrin for $remote!alice, exit status 0"
    else
        not_ok "case 1: uuxqt's log" "log: $log" "debug: $(grep -i 'exit status' <<<"$debug")"
    fi

    left=$(find "$spool/$remote" "$spool/.Failed" -name "*$job_x" -o -name "*$job_d" 2>/dev/null)
    if [[ -z $left ]]; then
        ok "case 1: uuxqt deleted the job"
    else
        not_ok "case 1: job files left behind" "$left"
    fi

    found=$(find "$base" -mindepth 1 2>/dev/null)
    if [[ -z $found && -z $(new_part "$pm_box") ]]; then
        ok "case 1: no broken-batch file, no notice to postmaster"
    else
        not_ok "case 1: a clean batch left a broken-batch file or a notice" "$found" "$(new_part "$pm_box" | grep '^Subject:')"
    fi
fi

# =============================================================================
# Case 2: the third of four records has a bad length field. The first two are
# delivered; the rest of the batch, from the failed header line on, is saved;
# postmaster is told; uuxqt sees status 33 and keeps the job in .Failed.
record c2r1 dave "$a" 5
record c2r2 erin "$b" 5
record c2r3 frank "$b" 6
record c2r4 grace "$a" 7
good_hdr3=$(head -n 1 "$(rec c2r3)")
bad_hdr3=${good_hdr3:0:2}x${good_hdr3:3}
{
    cat "$(rec c2r1)" "$(rec c2r2)"
    printf '%s\n' "$bad_hdr3"
    cat "$work/rec/c2r3.msg" "$(rec c2r4)"
} >"$work/batch2"
{
    printf 'Error: Header line corrupted (bad length)\n%s\n' "$bad_hdr3"
    cat "$work/rec/c2r3.msg" "$(rec c2r4)"
} >"$work/want_broken"

submit 0002 "$work/batch2" erin
t0=$SECONDS
if run_uuxqt "case 2"; then
    echo "# case 2: uuxqt ran for $((SECONDS - t0)) s"
    wait_mail "/var/mail/$a" 1 "/var/mail/$b" 1 "$pm_box" 1 "$uucp_box" 2
    check_mailbox "case 2" "$a" c2r1
    check_mailbox "case 2" "$b" c2r2

    files=()
    while IFS= read -r f; do files+=("$f"); done < <(find "$base" -mindepth 1 2>/dev/null | sort)
    broken=${files[1]:-}
    saved=${broken##*/}
    problems=()
    [[ ${#files[@]} -eq 2 && ${files[0]} == "$base/Errors" ]] ||
        problems+=("want exactly Errors/ and one file in $base, got: ${files[*]}")
    [[ $(stat -c '%a %U' "$base/Errors" 2>/dev/null) == "700 uucp" ]] ||
        problems+=("Errors: mode and owner '$(stat -c '%a %U' "$base/Errors" 2>/dev/null)', want '700 uucp'")
    [[ $saved =~ ^Er[0a-z][0-9a-v]\.[0-9a-v]{3}$ ]] || problems+=("file name '$saved' is not Er + [0a-z] + base-32 digits")
    [[ -n $broken && $(stat -c '%a %U' "$broken") == "600 uucp" ]] ||
        problems+=("file mode and owner '$( [[ -n $broken ]] && stat -c '%a %U' "$broken")', want '600 uucp'")
    [[ -n $broken ]] && cmp -s "$broken" "$work/want_broken" ||
        problems+=("content differs from reason line + rest of the batch:" "$( [[ -n $broken ]] && diff <(cat -A "$work/want_broken") <(cat -A "$broken") | head -n 10)")
    if ((${#problems[@]})); then
        not_ok "case 2: broken-batch file" "${problems[@]}"
    else
        ok "case 2: Errors/$saved (0600, in a 0700 directory under uuxqt's umask 0000) holds the reason and the rest of the batch"
    fi

    notice=$(new_part "$pm_box")
    problems=()
    [[ $(grep -c '^From ' <<<"$notice") -eq 1 ]] || problems+=("want one message, got $(grep -c '^From ' <<<"$notice")")
    for want in "Return-path: <uucp@$mailhost>" "Subject: batch receiption failed" \
        "ERROR: Header line corrupted (bad length)." "Batch saved in ${saved:-?}"; do
        grep -qxF "$want" <<<"$notice" || problems+=("no line '$want'")
    done
    grep -q '^From: uucp.*(UUCP Batch Mail Service)$' <<<"$notice" || problems+=("no From: uucp (UUCP Batch Mail Service)")
    grep -qF 'There was error writing' <<<"$notice" && problems+=("reports a write error")
    if ((${#problems[@]})); then
        not_ok "case 2: notice in postmaster's mailbox $pm_box" "${problems[@]}" "$notice"
    else
        ok "case 2: the notice to postmaster arrived in $pm_box and names $saved"
    fi

    log=$(new_part "$uulog")
    debug=$(new_part "$uudebug")
    if grep -qF "Executing $job_x (dovrin)" <<<"$log" && grep -q "ERROR: Execution: Exit status 33\$" <<<"$log" &&
        grep -qF "Execution failed ($job_x)" <<<"$log" && grep -q "Exit status 33\$" <<<"$debug"; then
        ok "case 2: uuxqt's log shows exit status 33 and the failed execution"
    else
        not_ok "case 2: uuxqt's log" "$log"
    fi

    failed_x=$spool/.Failed/$remote/X./$job_x
    failed_d=$spool/.Failed/$remote/D./$job_d
    if [[ -f $failed_x && -f $failed_d && ! -e $spool/$remote/X./$job_x && ! -e $spool/$remote/D./$job_d ]] &&
        cmp -s "$failed_d" "$work/batch2" && cmp -s "$failed_x" "$work/$job_x"; then
        ok "case 2: uuxqt moved the job to .Failed/$remote/X./ and .Failed/$remote/D./ unchanged"
    else
        not_ok "case 2: job in .Failed" "$(find "$spool" -name "*$job_x" -o -name "*$job_d")"
    fi

    # uuxqt mails the UUCP administrator (here uucp) and the requester
    # (remote!erin, which this exim cannot route, so it bounces back to uucp
    # with dovrin's standard error inside).
    um=$(new_part "$uucp_box")
    stderr_text=$(sed -n '/^Standard error output was:$/,/^--/p' <<<"$um" | sed '1d;$d' | sed '/^$/d')
    want_stderr=$(printf 'dovrin: Sleeping\ndovrin: Idle\ndovrin: Regular priority\n%.0s' 1 2)
    if grep -qxF "Subject: UUCP execution files saved after failure" <<<"$um" &&
        grep -qF "$failed_x" <<<"$um" && grep -qF "$failed_d" <<<"$um" &&
        grep -qF "$remote!erin" <<<"$um" && [[ $stderr_text == "$want_stderr" ]]; then
        ok "case 2: uuxqt told the UUCP administrator and $remote!erin, with dovrin's standard error (two pauses, no error message)"
    else
        not_ok "case 2: uuxqt's mail about the failure" "standard error as mailed:" "$stderr_text" "---" "$(grep '^Subject:' <<<"$um")"
    fi

    # Recovery: the saved file without its first line is the rest of the
    # batch from the failed record on. Mend the length field, feed it back.
    if [[ -n $broken ]]; then
        tail -n +2 "$broken" | sed "1s/^.......//;1s/^/${good_hdr3:0:7}/" >"$work/batch3"
        cat "$work/rec/c2r3.rec" "$(rec c2r4)" | cmp -s - "$work/batch3" ||
            not_ok "recovery: the saved rest with a mended length field is not the original rest of the batch"
        submit 0003 "$work/batch3" erin
        t0=$SECONDS
        if run_uuxqt "recovery"; then
            echo "# recovery: uuxqt ran for $((SECONDS - t0)) s"
            wait_mail "/var/mail/$a" 1 "/var/mail/$b" 1
            check_mailbox "recovery" "$a" c2r4
            check_mailbox "recovery" "$b" c2r3
            log=$(new_part "$uulog")
            if grep -qF "Executing $job_x (dovrin)" <<<"$log" && ! grep -q "Exit status" <<<"$log" &&
                [[ -z $(find "$spool/$remote" -type f) ]]; then
                ok "recovery: the re-fed batch ran with status 0 and the job was deleted"
            else
                not_ok "recovery: uuxqt's log" "$log"
            fi
        fi
    fi
fi

# =============================================================================
# Purge. A saved batch is mail not yet delivered: the spool stays while it
# holds one (here case 2's file). Emptied and the package installed again, the
# spool goes with the purge, as do the program and the wrapper.
purge() {
    dpkg --purge dovrin >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; die "dpkg --purge dovrin failed"; }
}
purge
problems=()
[[ -z $(pkg_status) || $(pkg_status) == not-installed ]] || problems+=("package state '$(pkg_status)' after the purge")
for f in "${new_paths[@]}"; do
    [[ -e $f || -L $f ]] && problems+=("$f is still there")
done
if [[ -n ${broken:-} ]]; then
    [[ -f $broken ]] || problems+=("the saved batch $broken went with the purge")
    [[ $(stat -c '%U:%G %a' "$base" 2>/dev/null) == "uucp:uucp 700" ]] || problems+=("$base: '$(stat -c '%U:%G %a' "$base" 2>&1)'")
fi
if ((${#problems[@]})); then
    not_ok "purge with a saved batch in the spool" "${problems[@]}"
else
    ok "purge: the ${#new_paths[@]} paths the package brought are gone${broken:+; the spool with the saved batch kept}"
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

echo "$me: $passed passed, $failed failed"
((failed == 0))

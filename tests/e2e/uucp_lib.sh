# shellcheck shell=bash
# Shell shared by the tests that run dovrin under the real transport and the
# real mail system: tests/e2e/uucp_e2e.sh (which installs and purges the
# package itself) and the package's autopkgtest, debian/tests/uucp-chain and
# debian/tests/requeue (which run on the installed package). Sourced by
# bash, never run; the caller sets `me` first and runs as root.
#
# It knows how to drive Taylor UUCP's uuxqt on hand-made execution
# requests and exim's rmail into local mailboxes: a lock against a second
# run, an undo stack that takes away everything a test added (trap on
# EXIT; DOVRIN_E2E_KEEP=1 keeps it for a look), uucp and exim4-daemon-light
# installed when missing (they stay), exim's primary host name, two test
# users, the remote system's entry in UUCP's sys file, the batches, the
# jobs, the runs, the mailboxes and the cases that both kinds of test run.
#
# Environment:
#   DOVRIN_E2E_TMP     where the scratch directory goes (default /var/tmp)
#   DOVRIN_E2E_KEEP    1: leave users, files and configuration in place

export LC_ALL=C
PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH

remote=dvtestr                        # the remote UUCP system of the test
base=/var/spool/dovrin                # the package's spool for broken batches
wrapper=/usr/sbin/dovrin              # the package's wrapper: what uuxqt runs
program=/usr/libexec/dovrin/receive   # the program itself, off every PATH
users=(dvtesta dvtestb)               # local mail recipients
marker="dovrin e2e test user"         # GECOS of the test users
block_begin="# BEGIN dovrin e2e test (removed when the test ends)"
block_end="# END dovrin e2e test"
uuxqt_timeout=180                     # s; a run of three messages takes ~10 s
mail_timeout=30                       # s to wait for exim to finish delivering
uucp_lib=${BASH_SOURCE[0]}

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
# The closing line; the status of the whole test.
finish() {
    echo "$me: $passed passed, $failed failed"
    ((failed == 0))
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

# Two runs at once, of this test or of another that uses this file, would
# share users, system name and configuration.
uucp_lock() {
    exec 9<"$uucp_lib"
    flock -n 9 || die "another test that drives uuxqt and exim is running"
}

uucp_make_work() {
    work=$(mktemp -d "${DOVRIN_E2E_TMP:-/var/tmp}/dovrin-e2e.XXXXXX") || die "mktemp"
    push_undo rm -rf -- "$work"
    chmod 755 "$work"
    mkdir -p "$work/rec" || die "mkdir"
}

# uucp_setup: everything but the package and the sys entry. Needs $work.
uucp_setup() {
    # --- packages -------------------------------------------------------------
    local missing=() p f u old_home old_work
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

    # --- exim: deliver locally, without waiting for DNS -----------------------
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

    # --- UUCP's own idea of its files ---------------------------------------
    uuchk_out=$(/usr/lib/uucp/uuchk 2>/dev/null)
    sysfile=$(uuchk_get 'sys file')
    spool=$(uuchk_get 'Spool directory')
    uulog=$(uuchk_get 'Log file')
    uudebug=$(uuchk_get 'Debug file')
    [[ -n $sysfile && -n $spool && -n $uulog && -n $uudebug ]] || die "cannot read UUCP's file names from uuchk"

    # Mail that exim could not deliver to the test users must not stay queued.
    drop_queued_test_mail="exiqgrep -i -r '^(${users[0]}|${users[1]})@' | xargs -r exim4 -Mrm"

    # --- leftovers of an earlier run that was killed -------------------------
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

    # --- test users -----------------------------------------------------------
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

    # --- spool and logs -------------------------------------------------------
    for f in .Failed .Temp .Xqtdir; do
        [[ -e $spool/$f ]] || push_undo rm -rf -- "$spool/$f"
    done
    push_undo rm -rf -- "$spool/.Failed/$remote"
    push_undo rm -rf -- "$spool/$remote"
    watch_file "$uulog"
    watch_file "$uudebug"
    install -d -o uucp -g uucp -m 755 "$spool/$remote" "$spool/$remote/X." "$spool/$remote/D." || die "spool"
    keep_file "$sysfile"
}
uuchk_get() { sed -n "s/^$1[: ]*//p" <<<"$uuchk_out" | head -n 1; }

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

# uucp_sys_entry LINE...: the remote system's entry in UUCP's sys file is
# "system $remote" and the LINEs (in place of an earlier entry of the test).
# Sets uucp_path to the PATH that uuxqt then gives dovrin: the command path.
uucp_sys_entry() {
    local line
    uucp_path=/bin:/usr/bin:/usr/local/bin:/usr/sbin
    for line in "$@"; do
        [[ $line == command-path\ * ]] && uucp_path=$(tr -s ' ' ':' <<<"${line#command-path }")
    done
    [[ -e $sysfile ]] && strip_block "$sysfile"
    {
        printf '%s\nsystem %s\n' "$block_begin" "$remote"
        printf '%s\n' "$@"
        printf '%s\n' "$block_end"
    } >>"$sysfile"
    grep -q "^ May execute .*dovrin" < <(/usr/lib/uucp/uuchk 2>/dev/null) || die "uuchk does not list dovrin for $remote"
}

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
        ok "$what: mailbox of $user holds ${*:-no message}${*:+ with their senders and bodies}"
    fi
}

# saved_files: the broken-batch files in the spool's Errors, oldest first.
saved_files() {
    find "$base/Errors" -mindepth 1 -maxdepth 1 -type f -printf '%T@ %p\n' 2>/dev/null | sort -n | cut -d' ' -f2-
}

# =============================================================================
# The cases. Each takes a label (which names it in the output) and a job
# number of four characters, unique in the run.

# case_clean_batch LABEL JOB: a clean batch of three records for two users.
# The second record has both users as addresses; the third is larger than a
# pipe buffer.
case_clean_batch() {
    local what=$1 id=$2 a=${users[0]} b=${users[1]} t0 log debug left found
    record "${id}r1" alice "$a" 3
    record "${id}r2" bob "$a  $b" 12
    record "${id}r3" carol "$b" 400
    cat "$(rec "${id}r1")" "$(rec "${id}r2")" "$(rec "${id}r3")" >"$work/batch$id"

    submit "$id" "$work/batch$id" alice
    t0=$SECONDS
    run_uuxqt "$what" || return
    echo "# $what: uuxqt ran for $((SECONDS - t0)) s"
    wait_mail "/var/mail/$a" 2 "/var/mail/$b" 2
    check_mailbox "$what" "$a" "${id}r1" "${id}r2"
    check_mailbox "$what" "$b" "${id}r2" "${id}r3"

    log=$(new_part "$uulog")
    debug=$(new_part "$uudebug")
    if grep -qF "$remote alice (" <<<"$log" && grep -qF "Executing $job_x (dovrin)" <<<"$log" &&
        ! grep -qF -e "Execution failed ($job_x)" -e "Exit status" -e "Will retry later" <<<"$log" &&
        grep -q "Exit status 0\$" <<<"$debug"; then
        ok "$what: uuxqt's log shows the run of dovrin for $remote!alice, exit status 0"
    else
        not_ok "$what: uuxqt's log" "log: $log" "debug: $(grep -i 'exit status' <<<"$debug")"
    fi

    left=$(find "$spool/$remote" "$spool/.Failed" -name "*$job_x" -o -name "*$job_d" 2>/dev/null)
    if [[ -z $left ]]; then
        ok "$what: uuxqt deleted the job"
    else
        not_ok "$what: job files left behind" "$left"
    fi

    found=$(find "$base" -mindepth 1 ! -path "$base/out" ! -path "$base/out/*" 2>/dev/null)
    if [[ -z $found && -z $(new_part "$pm_box") ]]; then
        ok "$what: no broken-batch file, no notice to postmaster"
    else
        not_ok "$what: a clean batch left a broken-batch file or a notice" "$found" "$(new_part "$pm_box" | grep '^Subject:')"
    fi
}

# case_broken_batch LABEL JOB: the third of four records has a bad length
# field. The first two are delivered; the rest of the batch, from the failed
# header line on, is saved; postmaster is told; uuxqt sees status 33 and
# keeps the job in .Failed. Sets broken to the saved file (empty when there
# is none), good_hdr3 to the undamaged header line and rest_recs to the
# records that the saved file holds.
case_broken_batch() {
    local what=$1 id=$2 a=${users[0]} b=${users[1]} t0 bad_hdr3 files=() f saved problems=() notice want
    local log debug failed_x failed_d um stderr_text want_stderr
    broken=
    record "${id}r1" dave "$a" 5
    record "${id}r2" erin "$b" 5
    record "${id}r3" frank "$b" 6
    record "${id}r4" grace "$a" 7
    rest_recs=("${id}r3" "${id}r4")
    good_hdr3=$(head -n 1 "$(rec "${id}r3")")
    bad_hdr3=${good_hdr3:0:2}x${good_hdr3:3}
    {
        cat "$(rec "${id}r1")" "$(rec "${id}r2")"
        printf '%s\n' "$bad_hdr3"
        cat "$work/rec/${id}r3.msg" "$(rec "${id}r4")"
    } >"$work/batch$id"
    {
        printf 'Error: Header line corrupted (bad length)\n%s\n' "$bad_hdr3"
        cat "$work/rec/${id}r3.msg" "$(rec "${id}r4")"
    } >"$work/want_broken$id"

    submit "$id" "$work/batch$id" erin
    t0=$SECONDS
    run_uuxqt "$what" || return
    echo "# $what: uuxqt ran for $((SECONDS - t0)) s"
    wait_mail "/var/mail/$a" 1 "/var/mail/$b" 1 "$pm_box" 1 "$uucp_box" 2
    check_mailbox "$what" "$a" "${id}r1"
    check_mailbox "$what" "$b" "${id}r2"

    while IFS= read -r f; do files+=("$f"); done < <(find "$base" -mindepth 1 ! -path "$base/out" ! -path "$base/out/*" 2>/dev/null | sort)
    broken=${files[1]:-}
    saved=${broken##*/}
    [[ ${#files[@]} -eq 2 && ${files[0]} == "$base/Errors" ]] ||
        problems+=("want exactly Errors/ and one file in $base, got: ${files[*]}")
    [[ $(stat -c '%a %U' "$base/Errors" 2>/dev/null) == "700 uucp" ]] ||
        problems+=("Errors: mode and owner '$(stat -c '%a %U' "$base/Errors" 2>/dev/null)', want '700 uucp'")
    [[ $saved =~ ^Er[0a-z][0-9a-v]\.[0-9a-v]{3}$ ]] || problems+=("file name '$saved' is not Er + [0a-z] + base-32 digits")
    [[ -n $broken && $(stat -c '%a %U' "$broken") == "600 uucp" ]] ||
        problems+=("file mode and owner '$( [[ -n $broken ]] && stat -c '%a %U' "$broken")', want '600 uucp'")
    [[ -n $broken ]] && cmp -s "$broken" "$work/want_broken$id" ||
        problems+=("content differs from reason line + rest of the batch:" "$( [[ -n $broken ]] && diff <(cat -A "$work/want_broken$id") <(cat -A "$broken") | head -n 10)")
    if ((${#problems[@]})); then
        not_ok "$what: broken-batch file" "${problems[@]}"
    else
        ok "$what: Errors/$saved (0600, in a 0700 directory under uuxqt's umask 0000) holds the reason and the rest of the batch"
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
        not_ok "$what: notice in postmaster's mailbox $pm_box" "${problems[@]}" "$notice"
    else
        ok "$what: the notice to postmaster arrived in $pm_box and names $saved"
    fi

    log=$(new_part "$uulog")
    debug=$(new_part "$uudebug")
    if grep -qF "Executing $job_x (dovrin)" <<<"$log" && grep -q "ERROR: Execution: Exit status 33\$" <<<"$log" &&
        grep -qF "Execution failed ($job_x)" <<<"$log" && grep -q "Exit status 33\$" <<<"$debug"; then
        ok "$what: uuxqt's log shows exit status 33 and the failed execution"
    else
        not_ok "$what: uuxqt's log" "$log"
    fi

    failed_x=$spool/.Failed/$remote/X./$job_x
    failed_d=$spool/.Failed/$remote/D./$job_d
    if [[ -f $failed_x && -f $failed_d && ! -e $spool/$remote/X./$job_x && ! -e $spool/$remote/D./$job_d ]] &&
        cmp -s "$failed_d" "$work/batch$id" && cmp -s "$failed_x" "$work/$job_x"; then
        ok "$what: uuxqt moved the job to .Failed/$remote/X./ and .Failed/$remote/D./ unchanged"
    else
        not_ok "$what: job in .Failed" "$(find "$spool" -name "*$job_x" -o -name "*$job_d")"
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
        ok "$what: uuxqt told the UUCP administrator and $remote!erin, with dovrin's standard error (two pauses, no error message)"
    else
        not_ok "$what: uuxqt's mail about the failure" "standard error as mailed:" "$stderr_text" "---" "$(grep '^Subject:' <<<"$um")"
    fi
}

# wrapper_subject LINE: what the subject of the wrapper's notice says of
# the refusal LINE.
wrapper_subject() {
    case $1 in
    *"the spool directory"*) echo "the spool directory cannot be used" ;;
    *"rmail along PATH"* | *"rmail, the first"*) echo "rmail cannot be found or run" ;;
    *) echo "(no notice known for this refusal)" ;;
    esac
}

# case_retry_later LABEL JOB BREAK MEND WANT: with the set-up broken by the
# command BREAK, the wrapper refuses the job before reading any of it:
# status 75, and its line on standard error matches the pattern WANT;
# uuxqt logs "Will retry later" and keeps the job as it was; nothing is
# delivered or saved, and postmaster gets one notice of it through exim,
# not a second for the same cause when the wrapper refuses again. Once the
# command MEND has mended the set-up, the next uuxqt run delivers the batch
# once, whole, and deletes the job.
case_retry_later() {
    local what=$1 id=$2 break_cmd=$3 mend_cmd=$4 want=$5 a=${users[0]} b=${users[1]} log err rc notice problems=()
    record "${id}r1" heidi "$a" 4
    record "${id}r2" ivan "$b" 300
    cat "$(rec "${id}r1")" "$(rec "${id}r2")" >"$work/batch$id"
    submit "$id" "$work/batch$id" heidi
    # The wrapper's stamps of today: each case expects a notice of its own.
    find /var/lib/dovrin/held -mindepth 1 -maxdepth 1 -type d -name "*.$(date +%Y-%m-%d)" -exec rmdir {} + 2>/dev/null
    eval "$break_cmd" || die "$what: cannot break the set-up: $break_cmd"
    if run_uuxqt "$what"; then
        # Nothing is to come: a short look for a delivery exim still makes.
        mail_timeout=3 wait_mail "/var/mail/$a" 1
        log=$(new_part "$uulog")
        grep -qF "Executing $job_x (dovrin)" <<<"$log" || problems+=("uuxqt did not run the job")
        grep -qF "Will retry later ($job_x)" <<<"$log" || problems+=("no 'Will retry later ($job_x)' in uuxqt's log")
        grep -qF "Execution failed" <<<"$log" && problems+=("uuxqt says the execution failed")
        cmp -s "$spool/$remote/D./$job_d" "$work/batch$id" || problems+=("the job's data file is not kept as it was")
        [[ -e $spool/$remote/X./$job_x ]] || problems+=("the job's X. file is gone")
        [[ -z $(find "$spool/.Failed" -name "*$job_x" -o -name "*$job_d" 2>/dev/null) ]] || problems+=("the job went to .Failed")
        [[ $(new_count "/var/mail/$a") -eq 0 && $(new_count "/var/mail/$b") -eq 0 ]] || problems+=("mail was delivered")
        [[ -z $(saved_files) ]] || problems+=("a broken-batch file was saved: $(saved_files)")
        # What the wrapper said, as uuxqt runs it (uuxqt keeps a job it will
        # retry without mailing its standard error).
        err=$(setpriv --reuid=uucp --regid=uucp --init-groups env -i USER=uucp HOME="$spool" \
            PATH="$uucp_path" SHELL=/bin/sh UU_MACHINE="$remote" UU_USER=heidi \
            "$wrapper" </dev/null 2>&1)
        rc=$?
        # shellcheck disable=SC2053
        [[ $rc -eq 75 && $err == $want && $err != *$'\n'* ]] ||
            problems+=("the wrapper, run as uuxqt runs it, ended with status $rc and said:" "$err" "want status 75 and one line: $want")
        # One notice from uuxqt's run; the run just made, for the same
        # cause the same day, sends none (wait_mail waits for exim's queue
        # to empty, so a second one would be in by then).
        wait_mail "$pm_box" 1
        notice=$(new_part "$pm_box")
        [[ $(new_count "$pm_box") -eq 1 ]] || problems+=("postmaster got $(new_count "$pm_box") messages, want one notice")
        grep -qxF "Subject: dovrin: batches from $remote held: $(wrapper_subject "$err")" <<<"$notice" &&
            grep -qxF "  ${err#dovrin: }" <<<"$notice" &&
            grep -q "^Jobs for dovrin that uuxqt holds in $spool, this one included: [1-9]" <<<"$notice" ||
            problems+=("the notice to postmaster in $pm_box:" "$notice")
        if ((${#problems[@]})); then
            not_ok "$what: the job is kept for later, nothing delivered" "${problems[@]}" "log: $log"
        else
            ok "$what: status 75 from the wrapper (\"${err#dovrin: }\"); uuxqt will retry later and keeps the job; nothing delivered; one notice to postmaster"
        fi
    fi
    eval "$mend_cmd" || die "$what: cannot mend the set-up: $mend_cmd"
    if run_uuxqt "$what, mended"; then
        wait_mail "/var/mail/$a" 1 "/var/mail/$b" 1
        check_mailbox "$what, mended" "$a" "${id}r1"
        check_mailbox "$what, mended" "$b" "${id}r2"
        log=$(new_part "$uulog")
        if grep -qF "Executing $job_x (dovrin)" <<<"$log" && ! grep -qF -e "Will retry later" -e "Exit status" <<<"$log" &&
            [[ -z $(find "$spool/$remote" "$spool/.Failed" -name "*$job_x" -o -name "*$job_d" 2>/dev/null) ]]; then
            ok "$what, mended: the next uuxqt run delivered the kept job and deleted it"
        else
            not_ok "$what, mended: uuxqt's log" "$log"
        fi
    fi
}

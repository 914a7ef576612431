# shellcheck shell=bash
# Shell shared by the tests that run both ends of dovrin between two UUCP
# nodes on this machine: tests/e2e/two_node_e2e.sh (exim on the sending
# node) and the package's autopkgtest debian/tests/postfix-chain (Postfix).
# Sourced by bash after tests/e2e/uucp_lib.sh, whose undo stack, results and
# mailbox helpers it uses; never run.
#
# The nodes: dvsend and dvrecv, each with a configuration file, a spool, a
# lock directory and logs of its own below $work/nodes (uucico -I); dvrecv's
# uucico listens on a TCP port of loopback, and dvsend calls it through a
# relay that can drop the link after so many bytes. dvrecv lets dvsend run
# rmail and dovrin, as README.Debian's sys entry says; its uuxqt runs the
# installed package's wrapper. The sending node's uux is the system's on
# dvsend's configuration ($nodes/uux-send), given to dovrin-batch --flush.
#
# The caller sets, before two_nodes_setup: work, base, batch (the installed
# dovrin-batch), domain (routed to dovrin-batch on the sending node),
# sender, mailhost (the sender's domain), rcpt_a and rcpt_b (local users
# whose mailboxes are /var/mail/USER), bounce_subject (the Subject of the
# MTA's bounces); and defines submit_mail FILE USER... (hand FILE to the
# sending node's MTA for USER@$domain ...).

two_nodes_setup() {
    # The receiving node listens on one port of loopback, the relay on the
    # next.
    port=$((25000 + RANDOM % 2000))
    relay_port=$((port + 1))
# --- two UUCP nodes ---------------------------------------------------------------
nodes=$work/nodes
install -d -m 755 "$nodes"
for n in send recv; do
    install -d -o uucp -g uucp -m 755 "$nodes/$n" "$nodes/$n/spool" "$nodes/$n/pub" "$nodes/$n/lock"
    cat >"$nodes/$n/config" <<EOF
nodename dv$n
spool $nodes/$n/spool
pubdir $nodes/$n/pub
lockdir $nodes/$n/lock
logfile $nodes/$n/Log
statfile $nodes/$n/Stats
debugfile $nodes/$n/Debug
sysfile $nodes/$n/sys
portfile $nodes/$n/port
passwdfile $nodes/$n/passwd
EOF
done
password=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
# The receiving node: the sending one may log in and run rmail and dovrin,
# the entry README.Debian gives.
cat >"$nodes/recv/sys" <<EOF
system dvsend
called-login Udvsend
commands rmail dovrin
protocol t
EOF
printf 'port TCP\ntype tcp\nservice %s\n' "$port" >"$nodes/recv/port"
printf 'Udvsend %s\n' "$password" >"$nodes/recv/passwd"
# The sending node calls it through the relay, which can drop the link.
cat >"$nodes/send/sys" <<EOF
system dvrecv
time any
port type tcp
port service $relay_port
address 127.0.0.1
chat ogin: \L word: \P
call-login Udvsend
call-password $password
protocol t
EOF
: >"$nodes/send/port"
: >"$nodes/send/passwd"
chown uucp:uucp "$nodes"/*/config "$nodes"/*/sys "$nodes"/*/port "$nodes"/*/passwd
chmod 600 "$nodes"/*/passwd
# The sending node's uux: the system's, on this node's configuration.
printf '#!/bin/sh\nexec /usr/bin/uux -I %s/send/config "$@"\n' "$nodes" >"$nodes/uux-send"
chmod 755 "$nodes/uux-send"

# The link between the nodes: forwards both ways; with DROP_AFTER=N it
# closes both sides once N bytes went from caller to callee.
cat >"$nodes/relay.pl" <<'EOF'
use strict; use IO::Socket::INET; use IO::Select;
my ($listen_port, $to_port, $drop_after) = @ARGV;
my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $listen_port,
    Listen => 1, ReuseAddr => 1) or die "listen: $!";
open(my $ready, '>', "$ENV{RELAY_READY}") or die; close($ready);
my $in = $server->accept() or die "accept: $!";
my $out = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $to_port) or die "connect: $!";
my $sel = IO::Select->new($in, $out);
my $sent = 0;
LOOP: while (1) {
    for my $fh ($sel->can_read(60)) {
        my $n = sysread($fh, my $buf, 4096);
        last LOOP unless $n;
        my $other = $fh == $in ? $out : $in;
        syswrite($other, $buf) or last LOOP;
        if ($fh == $in) { $sent += $n; last LOOP if $drop_after && $sent >= $drop_after; }
    }
}
close($in); close($out);
EOF
}

server_pid=
start_server() {
    /usr/lib/uucp/uucico -I "$nodes/recv/config" -p TCP -l -q -D &
    server_pid=$!
    push_undo kill "$server_pid"
    local deadline=$((SECONDS + 10))
    local hex
    hex=$(printf ':%04X ' "$port")
    until grep -q "$hex.* 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null || ((SECONDS > deadline)); do sleep 0.05; done
}
# call [DROP_AFTER]: one call from the sending node through the relay.
call() {
    local ready=$work/relay.ready relay
    rm -f -- "$ready"
    RELAY_READY=$ready perl "$nodes/relay.pl" "$relay_port" "$port" "${1:-0}" &
    relay=$!
    local deadline=$((SECONDS + 10))
    until [[ -e $ready ]] || ((SECONDS > deadline)); do sleep 0.05; done
    timeout 120 /usr/lib/uucp/uucico -I "$nodes/send/config" -s dvrecv -f -q
    local rc=$?
    wait "$relay" 2>/dev/null
    return $rc
}
run_receiving_uuxqt() {
    local f
    for f in "/var/mail/$rcpt_a" "/var/mail/$rcpt_b"; do since_now "$f"; done
    timeout 300 /usr/sbin/uuxqt -I "$nodes/recv/config"
}
# --- messages ----------------------------------------------------------------------
# message NAME TO... : a message with every header a submission could add
# already there, and a body of numbered lines (no line begins "From ").
message() {
    local name=$1 lines=$2
    shift 2
    local f=$work/msg.$name i
    {
        printf 'From: Test Sender <%s@%s>\n' "$sender" "$mailhost"
        printf 'To: %s\n' "$(printf '%s@'"$domain"', ' "$@" | sed 's/, $//')"
        printf 'Subject: dovrin two nodes %s\n' "$name"
        printf 'Date: %s\n' "$(date -R)"
        printf 'Message-ID: <%s.%s@%s>\n' "$name" "$$" "$mailhost"
        printf 'MIME-Version: 1.0\n\n'
        for ((i = 1; i <= lines; i++)); do printf '%s line %06d of %d: the quick brown fox\n' "$name" "$i" "$lines"; done
    } >"$f"
    echo "$f"
}
# The message as it left, without trace headers (those the MTAs add on the
# way and at delivery): what every copy must be.
untraced() {
    awk 'BEGIN { h = 1 } h && /^$/ { h = 0 } h && /^[^ \t]/ { skip = (tolower($0) ~ /^(received|return-path|envelope-to|delivery-date|delivered-to|x-original-to):/) } !(h && skip) { print }' "$1"
}
# check_arrived WHAT USER NAME... : USER's new mail is exactly the messages
# NAME..., once each, each the message as sent but for trace headers.
check_arrived() {
    local what=$1 user=$2
    shift 2
    local dir=$work/got.$user.$RANDOM problems=() got=() f name
    mkdir -p "$dir"
    new_part "/var/mail/$user" | awk -v dir="$dir" '/^From / { if (out) close(out); out = sprintf("%s/%03d", dir, ++n); next } out { print > out }'
    for f in "$dir"/*; do
        [[ -e $f ]] || continue
        sed -i '$d' "$f" # the empty line the mailbox adds after each message
        name=$(sed -n '1,/^$/s/^Subject: dovrin two nodes //p' "$f" | head -n 1)
        got+=("${name:-?}")
        [[ -n $name && -e $work/msg.$name ]] || { problems+=("unexpected message $(head -c 200 "$f")"); continue; }
        cmp -s <(untraced "$f") <(untraced "$work/msg.$name") ||
            problems+=("$name differs from what was sent:" "$(diff <(untraced "$work/msg.$name") <(untraced "$f") | head -n 8)")
    done
    local want got_s
    want=$(printf '%s\n' "$@" | sort | paste -sd' ')
    got_s=$(printf '%s\n' "${got[@]}" | sed '/^$/d' | sort | paste -sd' ')
    [[ $got_s == "$want" ]] || problems+=("messages: got [$got_s], want [$want]")
    if ((${#problems[@]})); then
        not_ok "$what: mail of $user" "${problems[@]}"
    else
        ok "$what: $user got ${*:-nothing}${*:+, each once, byte for byte but for trace headers}"
    fi
}
queued_records() { find "$base/out" -type f -name 'q*' 2>/dev/null | wc -l; }
flush() { runuser -u uucp -- "$batch" --flush --uux "$nodes/uux-send" "$@"; }
jobs_in() { find "$nodes/$1/spool" -path '*/C./C.*' -o -path '*/X./X.*' 2>/dev/null | wc -l; }


# A clean run: three messages, one for both users and one of 200 KB, queued,
# flushed, carried and delivered once each, byte for byte but for trace
# headers.
case_two_node_clean() {
    m1=$(message m1 3 "$rcpt_a" "$rcpt_b")
    m2=$(message m2 4000 "$rcpt_b")
    m3=$(message m3 12 "$rcpt_a")
    for f in "/var/mail/$rcpt_a" "/var/mail/$rcpt_b"; do since_now "$f"; done
    submit_mail "$m1" "$rcpt_a" "$rcpt_b" && submit_mail "$m2" "$rcpt_b" && submit_mail "$m3" "$rcpt_a" ||
        not_ok "clean: exim took the messages"
    listed=$("$batch" --list dvrecv)
    if [[ $(queued_records) -eq 3 && $listed == *"dvrecv: 3 records,"* && $listed == *"Subject: dovrin two nodes m2"* &&
        $listed == *"To: $rcpt_a@$domain $rcpt_b@$domain"* ]]; then
        ok "clean: the MTA's pipe transport ran dovrin-batch as uucp; three records queued, as --list shows"
    else
        not_ok "clean: three records queued" "$(find "$base/out" -type f)" "$listed"
    fi
    if flush && [[ $(queued_records) -eq 0 && $(jobs_in send) -ge 1 ]]; then
        ok "clean: the flush handed the batch to the sending node's uux and emptied the queue"
    else
        not_ok "clean: the flush" "$(find "$base/out" "$nodes/send/spool" -type f)" "$(tail -n 5 "$nodes/send/Log")"
    fi
    if call && [[ $(jobs_in send) -eq 0 && $(jobs_in recv) -ge 1 ]]; then
        ok "clean: uucico carried the job over TCP to the receiving node"
    else
        not_ok "clean: the call" "$(tail -n 5 "$nodes/send/Log")" "$(tail -n 5 "$nodes/recv/Log")"
    fi
    run_receiving_uuxqt
    wait_mail "/var/mail/$rcpt_a" 2 "/var/mail/$rcpt_b" 2
    check_arrived "clean" "$rcpt_a" m1 m3
    check_arrived "clean" "$rcpt_b" m1 m2
    if grep -q "Executing X.* (dovrin)" "$nodes/recv/Log" && [[ $(jobs_in recv) -eq 0 ]] &&
        [[ -z $(find "$base/Errors" -type f 2>/dev/null) ]]; then
        ok "clean: the receiving uuxqt ran dovrin, which delivered and saved nothing"
    else
        not_ok "clean: the receiving node's run of dovrin" "$(tail -n 8 "$nodes/recv/Log")"
    fi
}

# two_node_bounce NAME FILE WANT: the MTA gives FILE to dovrin-batch, which
# refuses it with 65: the sender gets a bounce quoting WANT; nothing is
# queued.
two_node_bounce() {
    local name=$1 f=$2 want=$3 box=/var/mail/$sender got
    since_now "$box"
    submit_mail "$f" "$rcpt_b"
    wait_mail "$box" 1
    got=$(new_part "$box")
    # A bounce may fold the reason's line: it is looked for with its
    # blanks and line ends made one.
    if [[ $(queued_records) -eq 0 && $got == *"$bounce_subject"* &&
        $(tr -s ' \n' '  ' <<<"$got") == *"$want"* && $got == *"$rcpt_b@$domain"* ]]; then
        ok "$name: bounced to $sender with dovrin-batch's reason; nothing queued"
    else
        not_ok "$name: bounce" "queued: $(queued_records)" "$(printf '%s' "$got" | head -n 40)"
    fi
}

# A byte 26 and a message too long for a record: each bounces to the
# sender with dovrin-batch's reason, and nothing is queued or delivered.
case_two_node_bounces() {
    local m4 m5
    m4=$(message m4 5 "$rcpt_b")
    printf 'a line with a byte 26 \032 in it\n' >>"$m4"
    two_node_bounce "byte 26" "$m4" "byte 26"
    m5=$(message m5 5 "$rcpt_b")
    # Ended by a line feed, as a message is.
    { head -c 10000500 /dev/zero | tr '\0' 'x' | fold -w 100; echo; } >>"$m5"
    two_node_bounce "too long for a record" "$m5" "longer than 9999999 bytes"
    since_now "/var/mail/$rcpt_b"
    mail_timeout=3 wait_mail "/var/mail/$rcpt_b" 1
    check_arrived "bounces" "$rcpt_b"
}

# The link dropped in the middle of a batch, and the call made again: every
# message arrives exactly once.
case_two_node_dropped_link() {
    m6=$(message m6 30000 "$rcpt_a")
    m7=$(message m7 30000 "$rcpt_b")
    m8=$(message m8 7 "$rcpt_a")
    submit_mail "$m6" "$rcpt_a" && submit_mail "$m7" "$rcpt_b" && submit_mail "$m8" "$rcpt_a"
    flush
    jobs_before=$(jobs_in send)
    # The first batch is larger than 1 MiB; the link goes after 600,000 bytes.
    call 600000
    if [[ $(jobs_in send) -eq $jobs_before && -z $(find "$nodes/recv/spool" -path '*/X./X.*') ]] &&
        grep -qi -e "ERROR" -e "Line disconnected" <(tail -n 5 "$nodes/send/Log"); then
        ok "dropped link: the call failed part way; the sending node keeps its $jobs_before jobs, the receiving node has none"
    else
        not_ok "dropped link: the call part way" "jobs on the sending node: $(jobs_in send) (were $jobs_before)" "$(tail -n 5 "$nodes/send/Log")"
    fi
    run_receiving_uuxqt
    mail_timeout=3 wait_mail "/var/mail/$rcpt_a" 1
    check_arrived "dropped link" "$rcpt_a"
    if call && [[ $(jobs_in send) -eq 0 ]]; then
        ok "dropped link: the call made again carried every job"
    else
        not_ok "dropped link: the second call" "$(tail -n 5 "$nodes/send/Log")"
    fi
    run_receiving_uuxqt
    wait_mail "/var/mail/$rcpt_a" 2 "/var/mail/$rcpt_b" 1
    check_arrived "dropped link" "$rcpt_a" m6 m8
    check_arrived "dropped link" "$rcpt_b" m7
}

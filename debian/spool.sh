# Shell functions shared by dovrin's wrapper (/usr/sbin/dovrin) and the
# package's postinst, so that both read the spool's place the same way and
# judge a spool directory by the same rules. Sourced, never run. Nothing
# here reads standard input (the wrapper's standard input is the batch) or
# changes a file. Every name starts with dovrin_: the wrapper and postinst
# share one shell with these functions.

# dovrin_read_default FILE: sets dovrin_spool from the last DOVRIN= line of
# FILE, the way the shell would read it, without running anything of it.
# The file is a conffile that an administrator edits, so a command hidden in
# it must never run as uucp: only DOVRIN=VALUE, optionally after "export",
# is understood, with VALUE plain (no character the shell would expand),
# or in single quotes, or in double quotes without $, ` or backslash; a
# comment may follow. Other lines are left alone. A missing file leaves
# dovrin_spool as it was. Returns 1, with the cause in dovrin_why, when the
# file cannot be read or a DOVRIN= line is of another form.
dovrin_read_default() {
    dovrin_file=$1
    [ -e "$dovrin_file" ] || [ -L "$dovrin_file" ] || return 0
    if [ ! -f "$dovrin_file" ] || [ ! -r "$dovrin_file" ]; then
        dovrin_why="cannot read $dovrin_file"
        return 1
    fi
    # read takes its line from descriptor 0, so for each one the shell puts
    # the file there and the wrapper's standard input back after it: the
    # batch itself is never read.
    dovrin_n=0
    while IFS= read -r dovrin_line <&3 || [ -n "$dovrin_line" ]; do
        dovrin_n=$((dovrin_n + 1))
        dovrin_v=${dovrin_line#"${dovrin_line%%[! 	]*}"}
        case $dovrin_v in
        export[' 	']*)
            dovrin_v=${dovrin_v#export}
            dovrin_v=${dovrin_v#"${dovrin_v%%[! 	]*}"}
            ;;
        esac
        case $dovrin_v in
        DOVRIN=*) dovrin_v=${dovrin_v#DOVRIN=} ;;
        *) continue ;;
        esac
        dovrin_bad="line $dovrin_n of $dovrin_file: cannot read the value of DOVRIN (write it as DOVRIN=/var/spool/dovrin)"
        case $dovrin_v in
        \'*)
            dovrin_v=${dovrin_v#\'}
            case $dovrin_v in *\'*) ;; *) dovrin_why=$dovrin_bad; return 1 ;; esac
            dovrin_rest=${dovrin_v#*\'}
            dovrin_v=${dovrin_v%%\'*}
            ;;
        \"*)
            dovrin_v=${dovrin_v#\"}
            case $dovrin_v in *\"*) ;; *) dovrin_why=$dovrin_bad; return 1 ;; esac
            dovrin_rest=${dovrin_v#*\"}
            dovrin_v=${dovrin_v%%\"*}
            case $dovrin_v in *[\$\`\\]*) dovrin_why=$dovrin_bad; return 1 ;; esac
            ;;
        *)
            dovrin_rest=${dovrin_v#"${dovrin_v%%[ 	]*}"}
            dovrin_v=${dovrin_v%%[ 	]*}
            case $dovrin_v in *[!A-Za-z0-9/._+,:@%=-]*) dovrin_why=$dovrin_bad; return 1 ;; esac
            ;;
        esac
        # What follows the value: nothing, or blanks and a comment.
        case $dovrin_rest in
        '' | [' 	']*) ;;
        *) dovrin_why=$dovrin_bad; return 1 ;;
        esac
        dovrin_rest=${dovrin_rest#"${dovrin_rest%%[! 	]*}"}
        case $dovrin_rest in
        '' | '#'*) ;;
        *) dovrin_why=$dovrin_bad; return 1 ;;
        esac
        dovrin_spool=$dovrin_v
    done 3<"$dovrin_file"
    return 0
}

# dovrin_check_dir DIR UID: whether DIR is fit to hold broken batches for
# the user UID: a directory, not a symbolic link, owned by UID, which may
# read, write and enter it, and writable by no one else (a broken batch is
# other people's mail). Returns 1 when it is not, with dovrin_problem set to
# missing, link, not-dir, owner, access or mode; dovrin_owner (name) and
# dovrin_mode (octal) are set whenever the directory could be looked at.
dovrin_check_dir() {
    dovrin_problem='' dovrin_owner='' dovrin_mode=''
    if [ -L "$1" ]; then
        dovrin_problem='link'
    elif [ ! -e "$1" ]; then
        dovrin_problem='missing'
    elif [ ! -d "$1" ]; then
        dovrin_problem='not-dir'
    elif ! dovrin_stat=$(/usr/bin/stat -c '%u:%U:%a' -- "$1" 2>/dev/null </dev/null); then
        dovrin_problem='missing'
    else
        dovrin_uid=${dovrin_stat%%:*}
        dovrin_mode=${dovrin_stat##*:}
        dovrin_owner=${dovrin_stat#*:}
        dovrin_owner=${dovrin_owner%:*}
        if [ "$dovrin_uid" != "$2" ]; then
            dovrin_problem=owner
        elif [ $((0$dovrin_mode & 022)) -ne 0 ]; then
            dovrin_problem=mode
        elif [ $((0$dovrin_mode & 0700)) -ne $((0700)) ]; then
            dovrin_problem=access
        fi
    fi
    [ -z "$dovrin_problem" ]
}

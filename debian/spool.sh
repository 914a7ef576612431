# Shell functions and names shared by dovrin's wrapper (/usr/sbin/dovrin)
# and the package's maintainer scripts, so that all of them read the
# spool's place the same way and judge a spool directory by the same rules.
# Sourced, never run. Nothing here reads standard input (the wrapper's
# standard input is the batch) or changes a file. Every name starts with
# dovrin_: the wrapper and postinst share one shell with these functions.
# shellcheck disable=SC2034 # what is set here is for the scripts that source it

# The status that makes uuxqt keep a job and run it again later
# (EX_TEMPFAIL, from sysexits.h). dovrin's own table of exit statuses holds
# the same number, and a test compares the two.
dovrin_status_try_again_later=75

# The spool when /etc/default/dovrin names none. dovrin-check is built
# with the same place, and the same test compares them.
dovrin_default_spool=/var/spool/dovrin

# dovrin_read_default FILE: where the spool is, by the defaults file FILE.
#
# The file is a conffile that an administrator edits, and it is read, never
# run: a command hidden in it must never run as uucp. Blank lines and
# comments are passed over; every other line must be DOVRIN=VALUE,
# optionally after "export", with no blank beside the =, and VALUE an
# absolute path, plain (no character a shell would take specially), in
# single quotes, or in double quotes without $, ` or backslash, followed by
# nothing or by blanks and a comment. The last such line wins; without one,
# or without the file, the spool is $dovrin_default_spool. Any other line
# refuses the whole file, a misspelled name or a blank beside the =
# included: passed over, it would leave the spool where the administrator
# meant to move it from.
#
# dovrin-check reads the file by the same rules, and both readers are
# tested against one table of cases (tests/data/defaults_file_cases.txt),
# complaint for complaint.
#
# Sets dovrin_spool (without trailing slashes) and dovrin_origin: "line"
# (with its number in dovrin_line), "no line" or "no file". Returns 1 when
# the file cannot be taken, with the complaint in dovrin_why.
dovrin_read_default() {
    dovrin_file=$1
    dovrin_spool=$dovrin_default_spool dovrin_origin='no file' dovrin_line='' dovrin_why=''
    [ -e "$dovrin_file" ] || [ -L "$dovrin_file" ] || return 0
    dovrin_why="$dovrin_file cannot be read"
    [ -f "$dovrin_file" ] && [ -r "$dovrin_file" ] || return 1
    # What the shell's read would hide: a NUL byte it drops unseen, and a
    # size no defaults file has. dovrin-check refuses both the same way.
    dovrin_n=$(/usr/bin/wc -c <"$dovrin_file") || return 1
    if [ "$dovrin_n" -gt 65536 ]; then
        dovrin_why="$dovrin_file is longer than 65536 bytes: it is not a defaults file"
        return 1
    fi
    dovrin_n=$(/usr/bin/tr -cd '\000' <"$dovrin_file" | /usr/bin/wc -c) || return 1
    if [ "$dovrin_n" -ne 0 ]; then
        dovrin_why="$dovrin_file holds a NUL byte: it is not a text file"
        return 1
    fi
    dovrin_origin='no line' dovrin_why=''
    dovrin_cr=$(printf '\r')
    dovrin_n=0
    # read takes its line from descriptor 0, so for each one the shell puts
    # the file there and the wrapper's standard input back after it: the
    # batch itself is never read.
    while IFS= read -r dovrin_l <&3 || [ -n "$dovrin_l" ]; do
        dovrin_n=$((dovrin_n + 1))
        dovrin_s=${dovrin_l#"${dovrin_l%%[! 	]*}"}
        case $dovrin_s in '' | '#'*) continue ;; esac
        dovrin_at="$dovrin_file, line $dovrin_n:"
        case $dovrin_s in
        *"$dovrin_cr"*)
            dovrin_why="$dovrin_at it holds a carriage return, as a file saved with DOS line ends does: remove it"
            return 1
            ;;
        esac
        case $dovrin_s in
        export[' 	']*)
            dovrin_s=${dovrin_s#export}
            dovrin_s=${dovrin_s#"${dovrin_s%%[! 	]*}"}
            ;;
        esac
        dovrin_name=${dovrin_s%%[!A-Za-z0-9_]*}
        dovrin_rest=${dovrin_s#"$dovrin_name"}
        dovrin_v=${dovrin_rest#"${dovrin_rest%%[! 	]*}"}
        dovrin_why="$dovrin_at not a setting: only DOVRIN=/path and comments belong in this file, which is read, not run"
        case $dovrin_name in '' | [0-9]*) return 1 ;; esac
        case $dovrin_rest in
        =[' 	']*) dovrin_spaced=yes ;;
        =*) dovrin_spaced=no ;;
        [' 	']*)
            case $dovrin_v in =*) dovrin_spaced=yes ;; *) return 1 ;; esac
            ;;
        *) return 1 ;;
        esac
        if [ "$dovrin_name" != DOVRIN ]; then
            dovrin_why="$dovrin_at $dovrin_name is not a setting dovrin knows: the one setting is DOVRIN, as DOVRIN=/var/spool/dovrin"
            return 1
        fi
        if [ "$dovrin_spaced" = yes ]; then
            dovrin_why="$dovrin_at a blank stands beside the = of the setting: write it with none, as DOVRIN=/var/spool/dovrin"
            return 1
        fi
        dovrin_v=${dovrin_rest#=}
        dovrin_why="$dovrin_at a quote is not closed"
        case $dovrin_v in
        \'*)
            dovrin_v=${dovrin_v#\'}
            case $dovrin_v in *\'*) ;; *) return 1 ;; esac
            dovrin_after=${dovrin_v#*\'}
            dovrin_v=${dovrin_v%%\'*}
            ;;
        \"*)
            dovrin_v=${dovrin_v#\"}
            case $dovrin_v in *\"*) ;; *) return 1 ;; esac
            dovrin_after=${dovrin_v#*\"}
            dovrin_v=${dovrin_v%%\"*}
            case $dovrin_v in
            *[\$\`\\]*)
                dovrin_why="$dovrin_at the value holds \$, \` or \\, which a shell would expand: put the path in single quotes"
                return 1
                ;;
            esac
            ;;
        *)
            dovrin_after=${dovrin_v#"${dovrin_v%%[!A-Za-z0-9/._+,:@%=-]*}"}
            dovrin_v=${dovrin_v%"$dovrin_after"}
            case $dovrin_after in
            '' | [' 	']*) ;;
            *)
                dovrin_why="$dovrin_at the value holds a character a shell would take specially: put the path in single quotes"
                return 1
                ;;
            esac
            ;;
        esac
        dovrin_why="$dovrin_at something follows the value: only a comment may, after a blank"
        case $dovrin_after in
        '') ;;
        [' 	']*)
            dovrin_after=${dovrin_after#"${dovrin_after%%[! 	]*}"}
            case $dovrin_after in '' | '#'*) ;; *) return 1 ;; esac
            ;;
        *) return 1 ;;
        esac
        case $dovrin_v in
        '')
            dovrin_why="$dovrin_at DOVRIN is empty: it must name the spool directory, as DOVRIN=/var/spool/dovrin"
            return 1
            ;;
        /*) ;;
        *)
            dovrin_why="$dovrin_at DOVRIN is not an absolute path: it must begin with /, as DOVRIN=/var/spool/dovrin"
            return 1
            ;;
        esac
        dovrin_v=${dovrin_v%"${dovrin_v##*[!/]}"}
        dovrin_spool=${dovrin_v:-/} dovrin_origin=line dovrin_line=$dovrin_n dovrin_why=''
    done 3<"$dovrin_file"
    return 0
}

# dovrin_describe_origin FILE: where dovrin_read_default found the spool,
# in words for a message after the spool's name, in dovrin_whence.
dovrin_describe_origin() {
    case $dovrin_origin in
    line) dovrin_whence="from line $dovrin_line of $1" ;;
    'no line') dovrin_whence="by default: $1 has no DOVRIN line" ;;
    *) dovrin_whence="by default: there is no $1" ;;
    esac
}

# dovrin_check_dir DIR UID: whether DIR is fit to hold broken batches for
# the user UID: a directory, not a symbolic link, owned by UID, which may
# read, write and enter it, and writable by no one else (a broken batch is
# other people's mail). Returns 1 when it is not, with dovrin_problems
# listing every fault found: missing, link or not-dir alone, or any of
# owner, mode and access; dovrin_problem is the first of them. dovrin_owner
# (name) and dovrin_mode (octal) are set whenever the directory could be
# looked at.
dovrin_check_dir() {
    dovrin_problems='' dovrin_owner='' dovrin_mode=''
    if [ -L "$1" ]; then
        dovrin_problems='link'
    elif [ ! -e "$1" ]; then
        dovrin_problems='missing'
    elif [ ! -d "$1" ]; then
        dovrin_problems='not-dir'
    elif ! dovrin_stat=$(/usr/bin/stat -c '%u:%U:%a' -- "$1" 2>/dev/null </dev/null); then
        dovrin_problems='missing'
    else
        dovrin_uid=${dovrin_stat%%:*}
        dovrin_mode=${dovrin_stat##*:}
        dovrin_owner=${dovrin_stat#*:}
        dovrin_owner=${dovrin_owner%:*}
        [ "$dovrin_uid" = "$2" ] || dovrin_problems='owner'
        [ $((0$dovrin_mode & 022)) -eq 0 ] || dovrin_problems="${dovrin_problems:+$dovrin_problems }mode"
        [ $((0$dovrin_mode & 0700)) -eq $((0700)) ] || dovrin_problems="${dovrin_problems:+$dovrin_problems }access"
    fi
    dovrin_problem=${dovrin_problems%% *}
    [ -z "$dovrin_problems" ]
}

// The operating-system operations dovrin needs, in dovrin's own terms.
//
// Nothing above this layer includes an operating-system header, and no
// descriptor number or process handle is ever seen there: the logic holds
// the layer's objects (`handle`, `child_process`) and passes them back. The
// build links exactly one implementation of these declarations: POSIX
// (posix/) or Win32 (win32/) for the program, an in-memory one for unit
// tests and fuzzing.
//
// Ownership: a `handle` owns one open object (a pipe end, a file) and closes
// it exactly once, when it is reset or destroyed. A `child_process` owns the
// layer's hold on one started program (its process id, or its process
// handle); letting it go neither stops nor waits for the program. Objects
// this layer opens are never inherited by a child unless an operation says
// so: a pipe write end inherited by a later mailer would keep an earlier one
// from ever seeing the end of its input.
//
// Failure: operations report by their result (false, -1, an invalid object,
// a short count) and never end the process, with the single exception of
// `end_process` and of the terminating signals handled below. Interrupted
// system calls are retried in here, nowhere else. Operations whose outcome
// the caller does not act on return nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dovrin::platform {

// What a handle or a child holds, opaque to the logic: a descriptor or a
// process id on POSIX, a HANDLE on Win32.
using native_value = std::intptr_t;
constexpr native_value no_value = -1;

void close_native(native_value value);
void release_process(native_value value);

// A move-only owner of one native value, given back through `give_back`
// when the owner is reset or destroyed. Two kinds, so that a pipe end can
// never stand where a child is expected.
template <void (*give_back)(native_value)>
class owned {
 public:
  owned() = default;
  explicit owned(native_value value) : value_(value) {}
  owned(owned&& other) noexcept : value_(other.release()) {}
  owned& operator=(owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() { reset(); }

  bool valid() const { return value_ != no_value; }
  void reset(native_value value = no_value) {
    if (value_ != no_value) give_back(value_);
    value_ = value;
  }
  // For the platform layer only.
  native_value native() const { return value_; }
  native_value release() {
    native_value value = value_;
    value_ = no_value;
    return value;
  }

 private:
  native_value value_ = no_value;
};

// An open pipe end or file; closed when let go.
using handle = owned<close_native>;
// A started child; let go, its process value (not the process) is released.
using child_process = owned<release_process>;

// --- The process ---------------------------------------------------------

// Called once by the entry routine before anything else: closed standard
// streams are opened on the null device (so no pipe or file of ours can
// take their place); a write into a pipe whose reader has gone, or past a
// file-size limit, comes back short instead of ending us; children are not
// reaped behind our back; and the terminating signals (see below) are
// handled. Every program started later gets all of these at their defaults,
// except a terminating signal our caller had us ignore: that stays ignored
// for us and for the children, as the caller asked.
void prepare_process();

// The one way the process ends on purpose: flushes what is still buffered
// and ends with the status. Never returns.
[[noreturn]] void end_process(int status);

// Used only to form file names; the low 20 bits are what counts.
long process_id();

// The value of the first environment entry named `name`, or null when there
// is none. Names are matched as the system matches them.
const char* environment_value(const char* name);

// --- Terminating signals -------------------------------------------------
//
// A request to end (SIGTERM, SIGHUP, SIGINT; a console control event on
// Win32) ends dovrin at once, by that request's own default action, as if
// nothing were installed, with two things done first: every mailer whose
// body has not gone in whole is killed, so it cannot deliver part of a
// message; and a broken-batch file not yet flushed and closed is removed,
// so nothing incomplete stays behind looking like a saved batch.

// The mailer `child` has had its whole input: from now on an end request
// leaves it alone. Every mailer counts as unfinished from its start.
void mark_input_complete(const child_process& child);

// The broken-batch file created last is complete on stable storage and
// closed: from now on an end request leaves it in place.
void keep_saved_file();

// --- Standard streams ----------------------------------------------------

// Reads what standard input has, up to `size` bytes, untranslated. Result:
// the count (>0), 0 at the end of the input, -1 when reading failed.
long read_standard_input(char* buffer, std::size_t size);

// Unbuffered: the bytes reach standard error before this returns, each line
// feed in the platform's text form.
void write_standard_error(const char* text, std::size_t size);

enum class log_level { info, warning };

// Hands one line (no line feed) to the system's log for the operator: the
// mail facility, tagged "dovrin" and the process id. Where no log listens
// the line is dropped and nothing else changes.
void log_for_operator(log_level level, const char* line);

// --- Pipes and files -------------------------------------------------------

struct pipe_ends {
  handle read_end;
  handle write_end;
};

// A fresh pipe, neither end inheritable, its buffer `buffer_size` bytes
// where the system lets us choose.
bool create_pipe(pipe_ends& ends, std::size_t buffer_size);

// Writes all `size` bytes, waiting while a pipe is full; stops early only
// when the object refuses more (a broken pipe, a full disk, a size limit).
// Result: the number of bytes that went in.
std::size_t write_all(const handle& to, const void* data, std::size_t size);

// Flushes a file's data to stable storage.
bool sync_file(const handle& file);

// --- Programs ------------------------------------------------------------

// How this system spells a program search.
struct search_rules {
  char separator;              // between the directories of PATH
  const char* program_suffix;  // appended to a program's name ("" or ".exe")
};
search_rules program_search_rules();

// The directories searched when PATH is unset; null when nothing is
// searched then.
const char* default_program_path();

// The full name of `file` in `directory` (a PATH element: empty means the
// current directory, a relative one is taken from the current directory).
// False when it cannot be formed (no memory is reported as false too).
// Where the current directory cannot be named, a relative directory stays
// relative ("./rmail"): the name still finds the same file from here.
bool full_program_name(std::string_view directory, std::string_view file, std::string& name);

// True when `path` names an existing entry (the question the program search
// asks). POSIX follows symbolic links, so a dangling one is passed over;
// Win32 asks for the entry itself.
bool program_file_exists(const char* path);

// Starts the program file `path` with the null-terminated `argv` (argv[0]
// included), without a shell and without waiting. The child's standard
// input is `input`, its standard output and standard error are ours, and it
// inherits nothing else; the environment is passed unchanged. (Where POSIX
// offers no call to close the rest in the child, our own descriptors are
// close-on-exec from their start and what our caller left open is made so
// by prepare_process, up to the open-file limit or 65,536, the lower.) `input` is
// let go in this process whatever happens. Result: the child, or an invalid
// one when it could not be started.
child_process start_program(const char* path, const char* const* argv, handle input);

// Starts the command file `script` through the interpreter `interpreter`,
// with the addresses argv[1] on, in the same way. Result as above; invalid
// also when the system's interpreter could not be given an address whole.
child_process start_command_file(const char* interpreter, const char* script,
                                 const char* const* argv, handle input);

// How a collected child ended.
struct child_end {
  enum class kind { exited, signalled, unknown };
  kind how = kind::unknown;
  int code = 0;  // the exit status, or the signal's number
};

// Blocks until one of `children` has ended and collects it; returns its
// index and fills `end`. Returns at once when one already has; -1 when none
// can be waited for (nothing is collected then).
int wait_for_any_child(std::span<child_process> children, child_end& end);

// Kills the mailer `child` at once, so that it delivers nothing of what it
// has read. Meant for a mailer whose input went in only in part, and called
// before its pipe is closed: a closed pipe tells a living mailer that its
// message is whole. On POSIX the mailer runs none of its own code once this
// returns; on Win32 its end is awaited for a few seconds at most. A mailer
// that has ended already keeps the end it had. `child` stays the caller's,
// to be collected and let go as any other; an end request leaves it alone
// from now on. `child` must not have been collected yet: its id could name
// another process by then. Nothing is reported: the only mailer that
// survives it is one the system does not let us end (one that took another
// user's identity), and for that one nothing better is left to do.
void kill_mailer(const child_process& child);

// --- Pacing --------------------------------------------------------------

// The two operations of the pause. Builds for tests and benchmarks link a
// version of both in which no time passes and `work` runs on the caller.

// Suspends the caller for the whole time, signals or not.
void sleep_milliseconds(unsigned milliseconds);

// Runs `work(context)` at the lowest scheduling class the system offers and
// returns when it has finished. The caller and every program it starts later
// keep their ordinary priority, also for an unprivileged user who could not
// climb back from the lowest class. When the lowest class cannot be had,
// `work` still runs, at ordinary priority.
void run_at_idle_priority(void (*work)(void*), void* context);

// --- Directories and files -----------------------------------------------
//
// A directory is trusted when no one but ourselves (or the system's
// administrator) can replace, rename or remove what we put in it: owned by
// our effective user or the administrator, and not writable by others,
// unless others may only remove what is their own there (the sticky bit).

// Enters `path` when it is a trusted directory; false (staying where we
// are) when it is not, or cannot be entered.
bool enter_trusted_directory(const char* path);

// Enters the directory `name`, never through a symbolic link, when it is
// private: owned by us or the administrator and writable by nobody else at
// all. False (staying where we are) otherwise.
bool enter_private_directory(const char* name);

// True when the current directory is trusted (as above).
bool current_directory_trusted();

// The absolute name of the current directory; false when it cannot be had.
bool current_directory(std::string& path);

// Creates a directory that only its owner can enter, whatever the umask.
bool make_private_directory(const char* name);

// True when the current directory holds an entry of this name of any kind,
// a dangling symbolic link included.
bool entry_exists(const char* name);

enum class create_result { created, exists, failed };

// Creates a new file readable and writable by its owner alone, whatever the
// umask, refusing to replace or follow anything that is already there. Until
// `keep_saved_file`, an end request removes it again.
create_result create_private_file(const char* name, handle& file);

// Flushes the current directory, so that what was created in it survives a
// crash along with its data. On Win32, a file system that offers no flush
// of a directory, or refuses the handle for one, counts as done: its
// entries are as durable as it makes them.
bool sync_current_directory();

// --- Clock ---------------------------------------------------------------

struct calendar_time {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;   // 0 to 23
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 is Sunday
};

// The machine's local time now (the time zone setting honoured). False when
// the clock cannot be read or its reading has no calendar form.
bool read_local_time(calendar_time& now);

}  // namespace dovrin::platform

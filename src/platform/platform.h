// The operating-system operations dovrin needs, in dovrin's own terms.
//
// Nothing above this layer includes an operating-system header; the build
// links exactly one implementation of these declarations (POSIX for the
// program, an in-memory one for unit tests and fuzzing).
//
// Ownership: a `handle` owns one descriptor and closes it exactly once, when
// it is reset or destroyed; `release` hands the number over without closing.
// Descriptors that this layer creates are close-on-exec unless an operation
// says otherwise, so no child ever inherits a pipe end or a file by accident.
//
// Failure: operations report by their result (false, -1, an invalid handle,
// a short count) and never end the process, with the single exception of
// `end_process`. Interrupted system calls are retried in here, nowhere else.
// Operations whose outcome the caller does not act on return nothing.
#pragma once

#include <cstddef>

namespace dovrin::platform {

// Closes a descriptor number; interrupted closes are not retried (the
// descriptor is gone either way on the systems we run on).
void close_handle(int fd);

class handle {
 public:
  handle() = default;
  explicit handle(int fd) : fd_(fd) {}
  handle(handle&& other) noexcept : fd_(other.release()) {}
  handle& operator=(handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_handle(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

constexpr int standard_input = 0;

// --- The process ---------------------------------------------------------

// Called once by the entry routine before anything else: any of descriptors
// 0, 1 and 2 that is closed is opened on the null device (so no pipe or file
// of ours can take its number), SIGPIPE is ignored (a write into a pipe whose
// reader has gone comes back short instead of killing us) and SIGCHLD is set
// to its default (an inherited "ignore" would make the kernel reap children
// and turn a wait for one child into a wait for all of them).
void prepare_process();

// The one way the process ends on purpose: flushes what is still buffered
// and ends with the status. Never returns.
[[noreturn]] void end_process(int status);

long process_id();

// The value of the first environment entry whose name is exactly `name`
// (letter case included), or null when there is none.
const char* environment_value(const char* name);

// --- Standard streams ----------------------------------------------------

// Reads what standard input has, up to `size` bytes. Result: the count (>0),
// 0 at the end of the input, -1 when reading failed.
long read_standard_input(char* buffer, std::size_t size);

// Unbuffered: the bytes reach descriptor 2 before this returns.
void write_standard_error(const char* text, std::size_t size);

// --- Descriptors and pipes -----------------------------------------------

// A new close-on-exec descriptor on the object `fd` refers to; invalid on
// failure.
handle duplicate_handle(int fd);

// Makes descriptor `onto` refer to the object of `from`, closing what `onto`
// referred to first. The result is inheritable, since this is how a child's
// standard input is prepared.
bool duplicate_onto(int from, int onto);

// A fresh pipe, both ends close-on-exec, its buffer set to `buffer_size`
// where the system lets us choose.
bool create_pipe(handle& read_end, handle& write_end, std::size_t buffer_size);

void set_no_inherit(int fd);

// Writes all `size` bytes, waiting while a pipe is full; stops early only
// when the descriptor refuses more (a broken pipe, a full disk). Result: the
// number of bytes that went in.
std::size_t write_all(int fd, const void* data, std::size_t size);

// Flushes a file's data to stable storage.
bool sync_handle(int fd);

// --- Programs ------------------------------------------------------------

// True when `path` names an existing entry, following symbolic links (the
// question the program search asks).
bool program_file_exists(const char* path);

// The system's default search path for programs, used when PATH is unset.
const char* default_program_path();

// Starts the program file `path` with the null-terminated `argv`, without a
// shell and without waiting: the child gets descriptors 0, 1 and 2 as they
// are now and nothing else, the current environment unchanged and SIGPIPE at
// its default. Result: the child's process identifier, or -1.
long spawn_program(const char* path, const char* const* argv);

// Blocks until any one child has ended and collects it; returns at once when
// one already has, or when there is none.
void wait_for_any_child();

// --- Pacing --------------------------------------------------------------

// The two operations of the pause. Builds for tests and benchmarks link a
// version of both in which no time passes and `work` runs on the caller.

// Suspends the caller.
void sleep_milliseconds(unsigned milliseconds);

// Runs `work(context)` at the lowest scheduling class the system offers and
// returns when it has finished. The caller and every program it starts later
// keep their ordinary priority, also for an unprivileged user who could not
// climb back from the lowest class. When the lowest class cannot be had,
// `work` still runs, at ordinary priority.
void run_at_idle_priority(void (*work)(void*), void* context);

// --- Directories and files -----------------------------------------------

bool change_directory(const char* path);

// The absolute name of the current directory, NUL-terminated; false when it
// does not fit or cannot be had.
bool current_directory(char* path, std::size_t size);

// Creates a directory that only its owner can enter, whatever the umask.
bool make_private_directory(const char* name);

// True when the current directory holds an entry of this name of any kind,
// a dangling symbolic link included.
bool entry_exists(const char* name);

enum class create_result { created, exists, failed };

// Creates a new file readable and writable by its owner alone, whatever the
// umask, refusing to replace or follow anything that is already there.
create_result create_private_file(const char* name, handle& file);

// Flushes the current directory, so that a file created in it survives a
// crash along with its data.
bool sync_current_directory();

// --- Clock ---------------------------------------------------------------

struct calendar_time {
  int year = 1970;
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;     // 0 to 23
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 is Sunday
};

// The machine's local time now (the time zone setting honoured). False when
// the clock cannot be read or its reading has no calendar form.
bool read_local_time(calendar_time& now);

}  // namespace dovrin::platform

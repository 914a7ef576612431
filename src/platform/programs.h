// Pipes and the programs started on them: making a mailer's pipe, finding
// the parts of a program search the system decides, starting a program
// with a pipe's read end as its standard input, handing a mailer its
// message, waiting for the ones started, and killing one that must not
// deliver.
//
// Owns: nothing itself; what it makes comes back in owners (handle.h). A
// pipe end handed to a start is the child's or closed, whatever happens.
// Objects this layer opens are never inherited by a child unless an
// operation says so: a pipe write end inherited by a later mailer would
// keep an earlier one from ever seeing the end of its input.
// Failure: false, an invalid owner, or -1; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/handle.h"

namespace dovrin::platform {

struct pipe_ends {
  handle read_end;
  handle write_end;
};

// A fresh pipe, neither end inheritable, its buffer `buffer_size` bytes
// where the system lets us choose.
bool create_pipe(pipe_ends& ends, std::size_t buffer_size);

// How this system spells a program search.
struct search_rules {
  char separator;              // between the directories of PATH
  const char* program_suffix;  // appended to a program's name ("" or ".exe")
};
search_rules program_search_rules();

// The directories searched when PATH is unset; null when nothing is
// searched then.
const char* default_program_path();

// True when `path` names an existing entry (the question the program search
// asks). POSIX follows symbolic links, so a dangling one is passed over;
// Win32 asks for the entry itself. A relative `path` (as full_path leaves
// a relative PATH element, files.h) is looked up in the directory the
// process started in, through the layer's hold on it.
bool program_file_exists(const char* path);

// Starts the program file `path` with the null-terminated `argv` (argv[0]
// included), without a shell and without waiting; a relative `path` is
// taken from the start directory as above, and the program then runs
// there. The child's standard input is `input`, its standard output is
// ours, its standard error is a copy of `*error` when that is given (a
// scratch file, say: files.h; the caller's handle stays the caller's) and
// ours otherwise, and it
// inherits nothing else; the environment is passed unchanged. (Where POSIX
// offers no call to close the rest in the child, our own descriptors are
// close-on-exec from their start and what our caller left open is made so
// by prepare_process, up to the open-file limit or 65,536, the lower.)
// `input` is let go in this process whatever happens. The child counts as
// an unfinished mailer from its start (process.h), and leads a process
// group (on Win32: a job object) of its own, so that killing it kills
// whatever it started too. No program is started while an end request is
// held: the request ends the process instead. Result: the child, or an
// invalid one when it could not be started.
child_process start_program(const char* path, const char* const* argv, handle input,
                            const handle* error = nullptr);

// Starts the command file `script` through the interpreter `interpreter`,
// with the addresses argv[1] on, in the same way. Result as above; invalid
// also when the system's interpreter could not be given an address whole.
child_process start_command_file(const char* interpreter, const char* script,
                                 const char* const* argv, handle input);

// What became of a message handed to a mailer by feed_mailer.
struct feed_result {
  std::size_t written = 0;  // the bytes that went into the pipe
  bool stalled = false;  // an end request was held and the mailer then took nothing for the grace
};

// Writes all `size` bytes into a mailer's pipe, as write_all does (files.h),
// waiting while the pipe is full, for as long as the mailer reads: an end
// request never cuts a message short. Once a request is held, a mailer that
// takes nothing for `grace_milliseconds` on end stops the writing
// (`stalled`); the caller kills it then. A reader that has gone stops it
// too (a short count, not stalled).
feed_result feed_mailer(const handle& input, const void* data, std::size_t size,
                        unsigned grace_milliseconds);

// How a collected child ended.
struct child_end {
  enum class kind { exited, signalled, unknown };
  kind how = kind::unknown;
  // The exit status (on Win32 the whole 32-bit exit code, an exception's
  // NTSTATUS among them), or the signal's number.
  std::uint32_t code = 0;
};

enum class wait_mode { block, no_block };

// Collects one of `children` that has ended, returning its index and
// filling `end`; with wait_mode::block it waits until one has. -1 when none
// can be waited for, or (no_block) when none has ended yet: nothing is
// collected then.
int wait_for_any_child(std::span<child_process> children, child_end& end,
                       wait_mode mode = wait_mode::block);

// Looks at `child` without waiting and without collecting it: true, with
// `end` filled, when it has ended; false while it runs (or when it cannot
// be asked). It stays the caller's to collect.
bool child_has_ended(const child_process& child, child_end& end);

// Waits at most `milliseconds` for `child` to end, without collecting it:
// true, with `end` filled, when it has ended by then. It stays the caller's.
bool wait_for_child_end(const child_process& child, unsigned milliseconds, child_end& end);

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

}  // namespace dovrin::platform

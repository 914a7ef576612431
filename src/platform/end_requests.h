// The bookkeeping of end requests, written once and shared by every
// platform layer: which mailers are unfinished (started, their input not
// yet whole), which broken-batch file is not yet kept, which request is
// being held, what the log is to say about the run when one comes, and what
// a request does about them (the rules are in process.h).
//
// Plain data that a signal handler (POSIX) or the console's handler thread
// (Win32) may read at any moment: every change is made inside a `guard`,
// during which no end request is acted upon, and each flag is one
// lock-free atomic, so the handler never sees a record half made. Nothing
// here allocates, locks or calls the C library.
//
// Each layer supplies the few operations below marked as its own: the
// guard, how to kill a mailer with everything it started, how to remove a
// file, how to name a request and log a line from a handler, and how to end
// by a request's own default action.
//
// Owns: the records only; the children and files themselves belong to the
// logic's owners (handle.h). Failure: none is reported.
#pragma once

#include "platform/handle.h"

namespace dovrin::platform::end_requests {

// --- The layer's own -------------------------------------------------------

// While one exists, no end request is acted upon: on POSIX the requests
// are blocked, on Win32 the handler waits for it. Guards may nest.
class guard {
 public:
  guard();
  ~guard();
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;
};

// Kills the mailer `child` and whatever it started (`group`: its process
// group, its job object, or no_value when it has none of its own), as far
// as the system lets us: a mailer that took another user's identity, or a
// reader that left the group, survives it. Safe in a signal handler.
void kill_group(native_value child, native_value group);

// Gives back what the layer holds for `group` once its mailer is no
// longer unfinished (a job object's handle); never called in a handler.
void release_group(native_value group);

// Removes the file `name` (as it was recorded), in a signal handler too.
void remove_file(const char* name);

// The longest name request_name gives, NUL included.
constexpr unsigned long request_name_size = 48;

// How the operator's log names `request` ("signal 15", "Ctrl-Break");
// safe in a signal handler.
void request_name(int request, char (&name)[request_name_size]);

// Hands `line` to the operator's log at warning level, as
// log_for_operator (streams.h) would; safe in a signal handler. Dropped
// where no log listens.
void log_line(const char* line);

// Ends the process by the default action of `request`, as if no handler
// had been installed. Never returns.
[[noreturn]] void end_by(int request);

// --- Kept here, for the layers -------------------------------------------

// Records the mailer `child` as unfinished, with its group. At most four
// are unfinished at once; past that the last slot is taken over.
void note_unfinished(native_value child, native_value group);

// The group recorded for `child`, or no_value when it is not unfinished.
native_value group_of(native_value child);

// `child` is no longer unfinished: its input is whole, it was killed, or
// it was let go.
void forget_unfinished(native_value child);

// True while some mailer is unfinished.
bool any_unfinished();

// Kills every unfinished mailer's group; true when there was any. Safe in
// a signal handler.
bool kill_unfinished();

// Records the broken-batch file just created, by a name the layer's
// remove_file can use from anywhere. False when the name is too long to
// record: the caller must not keep such a file.
bool note_unkept_file(const char* name);

// The file recorded last is kept: it stays whatever comes, and from now on
// every end request is held until the run ends by itself.
void keep_unkept_file();

// True when a request has come and is being held.
bool request_held();

// The request being held, or 0.
int held_request();

// The handler's part for an end request. While a body is going into an
// unfinished mailer, or once the saved file is kept, holds the request
// (the first one that came: a later one changes nothing) and returns; the
// first held while a body goes in is logged. Otherwise logs the end,
// removes an unkept file and ends by `request` at once.
void request_arrived(int request);

// The handler's part for a fault of our own (a bad access, an abort):
// nothing more can be written, so every unfinished mailer's group is
// killed, an unkept file removed, the end logged, and the process ends by
// `fault`.
[[noreturn]] void fault_arrived(int fault);

// The longest file name note_unkept_file records, NUL included.
constexpr unsigned long longest_file_name = 4096;

}  // namespace dovrin::platform::end_requests

// What the POSIX layer's files share among themselves: descriptors behind
// the logic's handles, writing and flushing them with interrupted calls
// retried, the signal mask outside an end-request guard, and the local
// calendar form of a moment. Not for use above the layer.
//
// Owns nothing. Failure: as each function says; errno is left as the
// failing call set it.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstddef>

#include "platform/clock.h"
#include "platform/handle.h"

namespace dovrin::platform::posix {

inline int fd_of(const handle& h) { return static_cast<int>(h.native()); }

// Writes all of `data`, waiting while a pipe is full (and, where our caller
// left the descriptor non-blocking, until it takes more). Result: what went
// in; less only when the object refuses more.
std::size_t write_descriptor(int fd, const void* data, std::size_t size);

bool sync_descriptor(int fd);

// Waits until `fd` is ready for `events` (poll's), for a descriptor our
// caller left non-blocking. False when it cannot be waited on.
bool wait_until_ready(int fd, short events);

// Called once by prepare_process: the directory we start in, held open for
// the relative elements of a program search (files.cc).
void record_start_directory();

// That directory's descriptor (close-on-exec), or -1 when it could not be
// opened.
int start_directory_descriptor();

// The signal mask as it was before the outermost end-request guard now
// alive (process.cc): what a child must start with.
const sigset_t& mask_outside_guard();

// Every signal a guard blocks: the end requests and the fault signals.
const sigset_t& held_off_signals();

// The moment `seconds` after the epoch in local time (clock.cc); false
// when it has no calendar form.
bool local_calendar_time(time_t seconds, calendar_time& when);

}  // namespace dovrin::platform::posix

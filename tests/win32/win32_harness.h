// The Win32 implementation of the process-test harness (support/harness.h),
// run under wine, and what only Windows has: copies of a program, an
// inheritable handle to probe with, and the variables a Windows program
// needs.
//
// wine gives a process it starts from Linux a PATH, TEMP and TMP of its
// own; a run here is started by CreateProcess with an explicit
// environment block, so dovrin sees exactly the variables a test names.
// A run puts dovrin in a job, so every mailer it starts is in it too; the
// run's end waits for the whole job (at most 20 s, then kills what is
// left), so no stand-in writes into a tree already removed.
//
// The stand-in (recording_rmail.cc) records, besides its argv, input and
// current directory, which handles it inherited and which copy of it ran;
// besides RMAIL_READ_LIMIT and RMAIL_EXIT_STATUS (any 32-bit code), it
// takes RMAIL_HOLD=path: after reading, it does not exit until that path
// exists.
#pragma once

#include <string>

#include "support/harness.h"

namespace dovrin::test {

void copy_program(const std::string& from, const std::string& to);

// An inheritable event whose value no fresh process would hand out by
// itself: a child that finds it valid inherited it. The caller closes it.
void* high_inheritable_event();

// The minimum a Windows program needs, plus the given variables.
environment base_environment(const environment& more);

}  // namespace dovrin::test

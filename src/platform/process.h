// The process itself: how it is prepared and how it ends, who it is, its
// environment, and what an end request (a signal, a console event) must
// undo before the process goes.
//
// Owns: nothing the caller sees. The record of unfinished mailers and of
// the broken-batch file not yet kept lives in end_requests.h, shared by
// every layer.
// Failure: nothing here fails in a way the caller could act on;
// `end_process`, `end_if_requested` and an end request are the only ways
// the layer ends the process.
#pragma once

#include <string>

#include "platform/handle.h"

namespace dovrin::platform {

// Called once by the entry routine before anything else: closed standard
// streams are opened on the null device (so no pipe or file of ours can
// take their place); a write into a pipe whose reader has gone, or past a
// file-size limit, comes back short instead of ending us; children are not
// reaped behind our back; on POSIX the directory we started in is held
// open, for the relative elements of a program search (files.h,
// full_path), so that renaming or replacing it later changes nothing; and
// the end requests (below) and our own faults are handled. Every
// program started later gets all of these at their defaults, except an end
// request our caller had us ignore: that stays ignored for us and for the
// children, as the caller asked.
void prepare_process();

// The one way the process ends on purpose: flushes what is still buffered
// and ends with the status. Never returns.
[[noreturn]] void end_process(int status);

// Used only to form file names; the low 20 bits are what counts.
long process_id();

// The value of the first environment entry named `name`, or null when there
// is none. Names are matched as the system matches them.
const char* environment_value(const char* name);

// Sets `name` to `value` in the environment every program started from
// now on gets. False when it cannot be set. (On Win32, environment_value
// goes on giving the value the process started with.)
bool set_environment_value(const char* name, const char* value);

// --- Who the process runs as (dovrin-check) ------------------------------

// The system's number for the user whose rights the process has (its
// effective user), as entry_facts::owner (files.h) gives an owner.
unsigned long effective_user();

// True when that user is the system's administrator, who may run a
// program as any other user.
bool running_as_administrator();

// The login name of the user numbered `user`; false when it has none.
bool user_name(unsigned long user, std::string& name);

// --- End requests ----------------------------------------------------------
//
// An end request is any signal that would end the process by its default
// action and may be caught (on POSIX: HUP, INT, QUIT, TERM, USR1, USR2,
// ALRM, XCPU, VTALRM, PROF, IO, PWR, SYS, TRAP, STKFLT where the system
// has them, and every real-time signal; PIPE and XFSZ are ignored), a fault
// signal (SEGV, BUS, FPE, ILL, ABRT) that another process sent, or a
// console control event on Win32. One our caller had us ignore stays
// ignored. The C library's own signals (32 and 33 on Linux) can be neither
// caught nor held: they end dovrin as SIGKILL would. What a request does
// depends on the moment:
//
// - While no body is going into a mailer and no broken-batch file is
//   unkept: dovrin ends at once, by the request's own default action, as
//   if nothing were installed.
// - While a body is going into a mailer (it is unfinished: started, its
//   input not yet marked complete): the request is held and the body is
//   written on until it is in whole or the mailer stops reading
//   (feed_mailer, programs.h); the writer then calls `end_if_requested`,
//   which ends dovrin by the request. So a mailer gets its whole message or,
//   when it went away by itself, what it took before; none is cut by us. A
//   mailer that takes nothing for a while after the request is killed by
//   its writer with everything it started. No further mailer is started,
//   nothing is saved and nobody is told.
// - While a broken-batch file is unkept (created, not yet flushed and
//   closed): it is removed, and dovrin ends by the request.
// - Once that file is kept: the request is held until the run ends by
//   itself, so postmaster is told and the status says what happened.
//
// Whenever dovrin ends by a request, the operator's log gets one line
// naming it and what the logic last said about the run
// (set_end_request_report); while a body goes in, one more when the
// request is held.
//
// A fault of dovrin's own (SEGV, BUS, FPE, ILL, ABRT raised by the process
// itself) cannot go on writing: every unfinished mailer is killed with what
// it started, an unkept file removed, and dovrin ends by the fault.
//
// SIGKILL cannot be caught: what dovrin has started goes on without it, a
// mailer with part of a body sees its input end, and an unkept file stays.

// The texts an end request's log lines give, in the logic's own words:
// `held` for a request held while a body goes in, `ended` for a run ended
// by one. Copied (each cut to end_request_text_size - 1 bytes); they stand
// until the next call. Null stands for no text.
constexpr unsigned long end_request_text_size = 1024;
void set_end_request_report(const char* held, const char* ended);

// True when an end request has come and is being held.
bool end_request_held();

// The mailer `child` has had its whole input: from now on an end request
// leaves it alone. Every mailer counts as unfinished from its start.
void mark_input_complete(const child_process& child);

// The broken-batch file created last is complete on stable storage and
// closed: from now on an end request leaves it in place and is held until
// the run ends by itself.
void keep_saved_file();

// Ends the process by an end request held while a body went in, once no
// mailer is unfinished; returns at once when none is held, or when the
// saved file is kept already. Called by the writer after each body and
// before anything else is started.
void end_if_requested();

}  // namespace dovrin::platform

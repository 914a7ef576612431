// The process itself: how it is prepared and how it ends, who it is, its
// environment, and what an end request (a signal, a console event) must
// undo before the process goes.
//
// Owns: nothing the caller sees. The record of unfinished mailers and of
// the broken-batch file not yet kept lives in end_requests.h, shared by
// every layer.
// Failure: nothing here fails in a way the caller could act on;
// `end_process` and an end request are the only ways the layer ends the
// process.
#pragma once

#include <string>

#include "platform/handle.h"

namespace dovrin::platform {

// Called once by the entry routine before anything else: closed standard
// streams are opened on the null device (so no pipe or file of ours can
// take their place); a write into a pipe whose reader has gone, or past a
// file-size limit, comes back short instead of ending us; children are not
// reaped behind our back; and the end requests (below) are handled. Every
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

}  // namespace dovrin::platform

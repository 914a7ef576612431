// Requeueing saved batches, one after another (or every one of the
// spool's Errors, the oldest first, as they were when it began): the
// recovery after a failure, made safe.
//
// Each file is checked first and refused while it still has a fault
// (unless forced). The batch in it, without its "Error:" line and as
// dovrin reads it, then goes on a pipe to the wrapper, started with an
// argument vector (no shell), as the spool's owner: directly when we are
// that user, through runuser when we are the administrator, and not at
// all otherwise. The wrapper is the file its name leads to once, as
// delivery/program_search.h locates a named program: the same for both
// ways of starting it, and never one planted in the current directory.
// DOVRIN is set to that spool for the wrapper, so it and this program
// mean the same one.
//
// What becomes of the file follows the wrapper's status, and only when it
// took the whole batch, byte for byte what was checked: 0, every record
// delivered, the file is removed;
// 33, the records before a new failure were delivered and the rest is in
// a new saved file, so this one is removed too. Anything else keeps it,
// and says why.
//
// The wrapper's standard error goes to a scratch file, read once it has
// ended: its pause lines (three or more for every record) are counted, not
// shown, and every other line is shown with the file's name; a saved file
// that appeared in the spool's Errors while it ran is named.
//
// Owns: the pipe, the scratch file and the child while it runs. An end
// request leaves the wrapper running: dovrin reads a batch cut short as
// what it is and keeps the rest, where killed it would keep nothing.
// Failure: on standard error, with the status (report/exit_statuses.h),
// the worst over the files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/programs.h"

namespace dovrin::check {

// `all`: every saved batch of the spool's Errors instead of `paths`.
int requeue_saved_batches(const std::vector<std::string>& paths, bool all, bool force,
                          const std::string& wrapper);

// What the wrapper said on its standard error, its pause lines counted and
// left out: one "dovrin: Sleeping" is one record handed to rmail.
struct wrapper_messages {
  std::size_t records_handed_over = 0;
  std::vector<std::string> other_lines;
};
wrapper_messages sort_wrapper_messages(std::string_view text);

// How the wrapper is started for a spool owned by `owner`: the argument
// vector (its first word the program to start), or false with why not.
bool choose_runner(unsigned long owner, const std::string& spool, const std::string& wrapper,
                   std::vector<std::string>& argv, std::string& why_not);

// How the batch went into the pipe: whole (every byte the check saw), or
// not: the wrapper stopped reading, reading the file failed, or the file
// was not what was checked (it changed in between).
enum class feeding { whole, stopped_by_wrapper, read_failed, changed };

struct requeue_outcome {
  bool remove = false;
  int status = 0;
  std::string text;  // what happened and what becomes of the file
};

// What the wrapper's end means for the file.
requeue_outcome judge_requeue(const platform::child_end& end, feeding fed);

}  // namespace dovrin::check

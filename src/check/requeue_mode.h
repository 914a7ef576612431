// Requeueing a saved batch: the recovery after a failure, made safe.
//
// The file is checked first and refused while it still has a fault
// (unless forced). The batch in it, without its "Error:" line and as
// dovrin reads it, then goes on a pipe to the wrapper, started with an
// argument vector (no shell), as the spool's owner: directly when we are
// that user, through runuser when we are the administrator, and not at
// all otherwise. DOVRIN is set to that spool for the wrapper, so it and
// this program mean the same one.
//
// What becomes of the file follows the wrapper's status, and only when it
// took the whole batch, byte for byte what was checked: 0, every record
// delivered, the file is removed;
// 33, the records before a new failure were delivered and the rest is in
// a new saved file, so this one is removed too. Anything else keeps it,
// and says why.
//
// Owns: the pipe and the child while it runs. An end request leaves the
// wrapper running: dovrin reads a batch cut short as what it is and keeps
// the rest, where killed it would keep nothing.
// Failure: on standard error, with the status (report/exit_statuses.h).
#pragma once

#include <string>
#include <vector>

#include "platform/programs.h"

namespace dovrin::check {

int requeue_saved_batch(const std::string& path, bool force, const std::string& wrapper);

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

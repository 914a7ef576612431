// Listing the saved batches of a directory (by default the Errors
// directory of the spool, spool.h), the oldest first, as a queue tool
// lists its queue: per batch its name, when it was saved, its size, how
// many of its records check good before the first fault, its "Error:"
// line, and for its first record the addresses and the message's From and
// Subject. As text, or as one JSON object per batch for scripts. Only
// regular files are listed; each is read as a plain file (no link is
// followed).
//
// Owns nothing beyond each file while it is checked.
// Failure: on standard error, with the status (report/exit_statuses.h): 1
// when a listed batch still has a fault, 2 when something could not be
// read.
#pragma once

#include <string>
#include <vector>

namespace dovrin::check {

// `directory` null: the spool's Errors, where a missing one lists nothing.
int list_saved_batches(const char* directory, bool json);

// Where the spool's saved batches are: its Errors directory, or false
// with the complaint. `none_yet` when the spool is there and has saved
// nothing yet (no Errors at all).
bool find_saved_batches(std::string& errors, bool& none_yet, std::string& complaint);

// The regular files of `directory`, the oldest first (by the time of
// their last change, then by name), with their full names.
struct saved_entry {
  std::string name;
  std::string path;
};
bool saved_batches_in(const std::string& directory, std::vector<saved_entry>& entries);

}  // namespace dovrin::check

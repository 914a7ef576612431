// Listing the saved batches of a directory (by default the Errors
// directory of the spool, spool.h), the oldest first: one line each with
// its name, when it was saved, its size, how many of its records check
// good before the first fault, and its "Error:" line. Only regular files
// are listed; each is read as a plain file (no link is followed).
//
// Owns nothing beyond each file while it is checked.
// Failure: on standard error, with the status (report/exit_statuses.h): 1 when a
// listed batch still has a fault, 2 when something could not be read.
#pragma once

namespace dovrin::check {

// `directory` null: the spool's Errors, where a missing one lists nothing.
int list_saved_batches(const char* directory);

}  // namespace dovrin::check

// Showing one record of a batch or saved batch, as a queue tool shows one
// message's header: the record's header line and offset, then its
// message's header fields as they are (control bytes escaped, so nothing
// in them can steer the terminal). A record at fault is shown as far as it
// can be, with its fault; the records before it are checked on the way,
// since only they tell where it begins.
//
// Owns: the message's header while it runs (message_head.h).
// Failure: on standard error, with the status (report/exit_statuses.h): 1
// when the record is not reached or has a fault, 2 when reading or
// writing failed.
#pragma once

#include <cstddef>

namespace dovrin::check {

// `path` null or "-": standard input.
int show_record(const char* path, std::size_t record);

}  // namespace dovrin::check

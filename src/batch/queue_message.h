// Queueing one message for a neighbour: the message on standard input, as
// an MTA's pipe transport hands it over (its UUCP envelope line first),
// becomes one record per header line its addresses need, each a file of
// its own in the neighbour's queue, whole or not there at all.
//
// The message is streamed: read a piece at a time, its carriage returns
// removed (the receiver removes them, and its length field counts what
// is left), its 16-bit sum formed on the way, and written to the first
// record's file, whose header line is written last, at its start, once
// the length and the sum are known. Further records copy that file's
// message. Every file is flushed, then moved to its queued name under the
// queue lock, and the directory flushed, before the status says queued.
//
// Owns: the record files while they are written; on any failure they are
// removed again, and nothing is queued.
// Failure: the status (report/exit_statuses.h) with one line on standard
// error: 65 for a message that can never be carried as it is (the MTA
// bounces it with that line), 75 for anything that may pass later (the
// MTA keeps the message and tries again).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrin::batch {

int queue_message(const char* defaults_file, std::string_view neighbour,
                  const std::vector<std::string>& addresses);

}  // namespace dovrin::batch

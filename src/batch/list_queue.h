// Listing the queues, as an administrator lists a mail queue: one entry
// per queued record, in the order they will be sent (a record a flush is
// sending now marked so), with its neighbour, when it was queued, its
// message's size, its addresses and the message's From and Subject
// lines; then a total per neighbour. Text that comes from a message is
// shown with every byte outside printable ASCII escaped.
//
// Owns nothing beyond each record file while it is read.
// Failure: the status (report/exit_statuses.h): 75 when a queue could
// not be read, with the cause on standard error.
#pragma once

#include <string>
#include <vector>

namespace dovrin::batch {

// `neighbours` empty: every neighbour with a queue.
int list_queues(const char* defaults_file, const std::vector<std::string>& neighbours);

// From the start of a record's message: its "From:" and "Subject:" fields
// (without their names, folded lines joined, as dovrin-check's listing
// reads them: check/message_head.h), the UUCP envelope's sender standing
// in for a missing or empty From:.
struct message_summary {
  std::string from;
  std::string subject;
};
message_summary summarise_message(std::string_view start);

}  // namespace dovrin::batch

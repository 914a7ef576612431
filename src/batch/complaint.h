// What dovrin-batch says: one line on standard error, beginning
// "dovrin-batch: ", for the MTA's bounce or the administrator; and the
// same text for the operator's log where it matters later.
//
// Owns nothing. Failure: what cannot be written is lost.
#pragma once

#include <string>
#include <string_view>

namespace dovrin::batch {

// Writes the line and gives back `status`, so a refusal reads as one
// statement.
int complain(int status, std::string_view text);

// "NEIGHBOUR: TEXT", what a flush says about one queue.
std::string about(std::string_view neighbour, std::string_view text);

// The line for the operator's log (the mail facility), as a warning.
void log_warning(std::string_view text);
void log_info(std::string_view text);

}  // namespace dovrin::batch

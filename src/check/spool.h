// Which spool dovrin-check works on: DOVRIN from the environment when it
// is set, as for the wrapper; else the DOVRIN= line of the defaults file
// (installed.h).
//
// The defaults file is a shell fragment the wrapper sources. It is read
// here only as far as a plain reading agrees with the shell: blank lines,
// comments, and assignments, optionally after "export", of a value that
// is one word, unquoted or in single or double quotes, with nothing a
// shell would expand or run. Anything else on a line that could set
// DOVRIN is refused rather than guessed at: the spool decides whose user
// --requeue runs the wrapper as.
//
// Owns nothing. Failure: false with the complaint, for standard error.
#pragma once

#include <string>
#include <string_view>

namespace dovrin::check {

bool find_spool(const char* defaults_file, std::string& spool, std::string& complaint);

// The reading of a defaults file's text; `file` names it in complaints.
bool spool_from_defaults(std::string_view text, std::string_view file, std::string& spool,
                         std::string& complaint);

}  // namespace dovrin::check

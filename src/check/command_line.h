// The command line of dovrin-check: which mode, with which options and
// operands, or the complaint that makes it a usage error (status 2). Read
// by a small reader of its own, the way GNU programs read theirs (options
// and operands in any order, "--" ending the options, a long option by any
// unambiguous start of its name, its value after "=" or as the next
// word), so that nothing of the C library's option parsing is needed.
//
// Owns nothing. Failure: false with the complaint; nothing is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovrin::check {

enum class mode { report, from_record, record, show, list, requeue, help, version };

struct command_options {
  mode what = mode::report;
  bool verbose = false;
  bool force = false;
  bool all = false;        // --requeue --all
  bool json = false;       // --list --json
  std::size_t record = 0;  // --from-record N, --record N, --show FILE N
  std::string wrapper;     // empty: the installed one
  std::vector<std::string> operands;
};

bool read_command_line(int argc, char** argv, command_options& options, std::string& complaint);

// The text of --help.
const char* usage_text();

}  // namespace dovrin::check

// The command line of dovrin-check, read with getopt_long: which mode,
// with which options and operands, or the complaint that makes it a usage
// error (status 2).
//
// Owns nothing. Failure: false with the complaint; nothing is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovrin::check {

enum class mode { report, from_record, list, requeue, help, version };

struct command_options {
  mode what = mode::report;
  bool verbose = false;
  bool force = false;
  std::size_t from_record = 0;
  std::string wrapper;  // empty: the installed one
  std::vector<std::string> operands;
};

bool read_command_line(int argc, char** argv, command_options& options, std::string& complaint);

// The text of --help.
const char* usage_text();

}  // namespace dovrin::check

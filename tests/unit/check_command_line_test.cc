// dovrin-check's command line: every mode with its options and operands,
// and every usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/command_line.h"

namespace dovrin::test {
namespace {

using check::mode;

bool read(std::vector<std::string> words, check::command_options& options, std::string& complaint) {
  words.insert(words.begin(), "dovrin-check");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return check::read_command_line(static_cast<int>(words.size()), argv.data(), options, complaint);
}

// Catches an option read into the wrong mode or value, an operand lost,
// or options after the operands not taken as options.
TEST(check_command_line, reads_every_mode) {
  struct line_case {
    const char* name;
    std::vector<std::string> words;
    mode want_mode;
    std::vector<std::string> want_operands;
    bool want_verbose = false;
    std::size_t want_from = 0;
    bool want_force = false;
    std::string want_wrapper = "";
  };
  const std::vector<line_case> cases = {
      {"nothing: standard input", {}, mode::report, {}},
      {"files", {"a", "b"}, mode::report, {"a", "b"}},
      {"verbose after a file", {"a", "-v"}, mode::report, {"a"}, true},
      {"verbose long", {"--verbose", "-"}, mode::report, {"-"}, true},
      {"a file named like an option after --", {"--", "-v"}, mode::report, {"-v"}},
      {"from record", {"--from-record", "4", "D.x"}, mode::from_record, {"D.x"}, false, 4},
      {"from record, joined", {"--from-record=12"}, mode::from_record, {}, false, 12},
      {"list", {"--list"}, mode::list, {}},
      {"list a directory", {"--list", "/tmp/Errors"}, mode::list, {"/tmp/Errors"}},
      {"requeue", {"--requeue", "Er0k.300"}, mode::requeue, {"Er0k.300"}},
      {"requeue with everything",
       {"Er0k.300", "--force", "--requeue", "--wrapper", "/w"},
       mode::requeue,
       {"Er0k.300"},
       false,
       0,
       true,
       "/w"},
      {"help wins", {"--list", "--help"}, mode::help, {}},
      {"short help", {"-h"}, mode::help, {}},
      {"version", {"-V"}, mode::version, {}},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    check::command_options options;
    std::string complaint;
    ASSERT_TRUE(read(c.words, options, complaint)) << complaint;
    EXPECT_EQ(options.what, c.want_mode);
    EXPECT_EQ(options.operands, c.want_operands);
    EXPECT_EQ(options.verbose, c.want_verbose);
    EXPECT_EQ(options.from_record, c.want_from);
    EXPECT_EQ(options.force, c.want_force);
    EXPECT_EQ(options.wrapper, c.want_wrapper);
  }
}

// Catches a usage error let through to do something, or refused without
// saying what is wrong.
TEST(check_command_line, refuses_what_makes_no_sense) {
  struct error_case {
    const char* name;
    std::vector<std::string> words;
    std::string want_in_complaint;
  };
  const std::vector<error_case> cases = {
      {"unknown long option", {"--bogus"}, "unknown option --bogus"},
      {"unknown short option", {"-x"}, "unknown option -x"},
      {"record number missing", {"--from-record"}, "--from-record wants a record number"},
      {"record 0", {"--from-record", "0"}, "from 1 on"},
      {"record number with a sign", {"--from-record", "+3"}, "from 1 on"},
      {"record number with letters", {"--from-record", "3x"}, "from 1 on"},
      {"record number too large", {"--from-record", "99999999999999999999999"}, "from 1 on"},
      {"two modes", {"--list", "--requeue", "x"}, "one at a time"},
      {"two cuts", {"--from-record", "2", "a", "b"}, "one batch at a time"},
      {"two directories", {"--list", "a", "b"}, "one directory"},
      {"requeue without a file", {"--requeue"}, "exactly one file"},
      {"requeue two files", {"--requeue", "a", "b"}, "exactly one file"},
      {"force without requeue", {"--force", "a"}, "--requeue only"},
      {"wrapper without requeue", {"--wrapper", "/w", "a"}, "--requeue only"},
      {"empty wrapper", {"--requeue", "--wrapper", "", "a"}, "path of a program"},
      {"wrapper without its value", {"--requeue", "a", "--wrapper"}, "path of a program"},
      {"verbose with a cut", {"-v", "--from-record", "2"}, "checking only"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    check::command_options options;
    std::string complaint;
    EXPECT_FALSE(read(c.words, options, complaint));
    EXPECT_NE(complaint.find(c.want_in_complaint), std::string::npos) << complaint;
  }
}

}  // namespace
}  // namespace dovrin::test

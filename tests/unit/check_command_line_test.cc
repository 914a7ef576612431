// dovrin-check's command line: every mode with its options and operands,
// and every usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/command_line.h"

namespace dovrin::test {
namespace {

using check::mode;

// Builds the argument array a main function would get: the program's name first, then the words,
// then a null pointer. The words are taken by value because they are added to and handed out as
// writable char pointers. Those pointers are good only until this returns and the copy is
// destroyed.
bool read(std::vector<std::string> words, check::command_options& options, std::string& complaint) {
  // This has to come before any pointer is taken: inserting at the front moves the strings and may
  // reallocate the vector, which would leave earlier data() pointers dangling. It also means that
  // a case without words still has an argument count of 1.
  words.insert(words.begin(), "dovrin-check");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null is not part of the count passed on: {"a", "-v"} gives a count of 3 and an
  // array of 4 pointers.
  argv.push_back(nullptr);
  return check::read_command_line(static_cast<int>(words.size()), argv.data(), options, complaint);
}

// Catches an option read into the wrong mode or value, an operand lost,
// options after the operands not taken as options, or an unambiguous
// start of a long option's name not taken for it.
TEST(check_command_line, reads_every_mode) {
  // Cases are filled in by position, and a field left off expects its default. To set a late
  // field, a case must spell out those before it: "list as JSON" writes false, 0, false, "" and
  // false only to reach want_json.
  struct line_case {
    const char* name;
    std::vector<std::string> words;
    mode want_mode;
    std::vector<std::string> want_operands;
    bool want_verbose = false;
    // 0 stands for no record asked for. It can't be mistaken for a real number, since the refusals
    // below include record 0.
    std::size_t want_record = 0;
    bool want_force = false;
    std::string want_wrapper = "";
    bool want_all = false;
    bool want_json = false;
  };
  // With --show the number is an operand, so "7" is expected both in the operands as text and in
  // the record as 7; without it, the record is 1. "--rec" can only begin --record, while the
  // shorter "--re" also begins --requeue and is among the refusals below.
  const std::vector<line_case> cases = {
      {"nothing: standard input", {}, mode::report, {}},
      {"files", {"a", "b"}, mode::report, {"a", "b"}},
      {"verbose after a file", {"a", "-v"}, mode::report, {"a"}, true},
      {"verbose long", {"--verbose", "-"}, mode::report, {"-"}, true},
      {"a file named like an option after --", {"--", "-v"}, mode::report, {"-v"}},
      {"from record", {"--from-record", "4", "D.x"}, mode::from_record, {"D.x"}, false, 4},
      {"from record, joined", {"--from-record=12"}, mode::from_record, {}, false, 12},
      {"one record", {"--record", "3", "Er0k.300"}, mode::record, {"Er0k.300"}, false, 3},
      {"one record by a start of its name", {"--rec=2"}, mode::record, {}, false, 2},
      {"show record 1", {"--show", "Er0k.300"}, mode::show, {"Er0k.300"}, false, 1},
      {"show record 7", {"Er0k.300", "7", "--show"}, mode::show, {"Er0k.300", "7"}, false, 7},
      {"list", {"--list"}, mode::list, {}},
      {"list a directory", {"--list", "/tmp/Errors"}, mode::list, {"/tmp/Errors"}},
      {"list as JSON", {"--json", "--list"}, mode::list, {}, false, 0, false, "", false, true},
      {"requeue", {"--requeue", "Er0k.300"}, mode::requeue, {"Er0k.300"}},
      {"requeue several", {"--requeue", "a", "b", "c"}, mode::requeue, {"a", "b", "c"}},
      {"requeue all", {"--requeue", "--all"}, mode::requeue, {}, false, 0, false, "", true},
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
      {"short options in one word", {"-vV"}, mode::version, {}, true},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that a flag set by one line can't satisfy or spoil the next.
    check::command_options options;
    std::string complaint;
    // A refused line ends the whole test here, with the complaint printed, because comparing the
    // options of a line that was not accepted would say nothing.
    ASSERT_TRUE(read(c.words, options, complaint)) << complaint;
    EXPECT_EQ(options.what, c.want_mode);
    EXPECT_EQ(options.operands, c.want_operands);
    EXPECT_EQ(options.verbose, c.want_verbose);
    EXPECT_EQ(options.record, c.want_record);
    EXPECT_EQ(options.force, c.want_force);
    EXPECT_EQ(options.wrapper, c.want_wrapper);
    EXPECT_EQ(options.all, c.want_all);
    EXPECT_EQ(options.json, c.want_json);
  }
}

// Catches a usage error let through to do something, or refused without
// saying what is wrong.
TEST(check_command_line, refuses_what_makes_no_sense) {
  // Only a fragment of the complaint is given, enough to show which rule refused the line while
  // leaving the rest of the wording free to change.
  struct error_case {
    const char* name;
    std::vector<std::string> words;
    std::string want_in_complaint;
  };
  // Several lines share a fragment because one rule must catch them all: 0, a sign, trailing
  // letters and a number beyond 64 bits each have to end in "from 1 on", so an overflow may not
  // wrap into some valid record. "-vx" must name x, not the v before it.
  const std::vector<error_case> cases = {
      {"unknown long option", {"--bogus"}, "unknown option --bogus"},
      {"unknown short option", {"-x"}, "unknown option -x"},
      {"unknown among short options", {"-vx"}, "unknown option -x"},
      {"ambiguous start", {"--re", "x"}, "option --re is ambiguous"},
      {"a value where none goes", {"--list=x"}, "--list takes no value"},
      {"record number missing", {"--from-record"}, "--from-record wants a record number"},
      {"record 0", {"--from-record", "0"}, "from 1 on"},
      {"record number with a sign", {"--from-record", "+3"}, "from 1 on"},
      {"record number with letters", {"--from-record", "3x"}, "from 1 on"},
      {"record number too large", {"--from-record", "99999999999999999999999"}, "from 1 on"},
      {"one record, no number", {"--record"}, "--record wants a record number"},
      {"one record of two batches", {"--record", "2", "a", "b"}, "one record of one batch"},
      {"two modes", {"--list", "--requeue", "x"}, "one at a time"},
      {"show and list", {"--show", "--list", "x"}, "one at a time"},
      {"two cuts", {"--from-record", "2", "a", "b"}, "one batch at a time"},
      {"show nothing", {"--show"}, "a file and a record number"},
      {"show with a word for a number", {"--show", "a", "x"}, "from 1 on, not \"x\""},
      {"show three operands", {"--show", "a", "1", "2"}, "a file and a record number"},
      {"two directories", {"--list", "a", "b"}, "one directory"},
      {"json without list", {"--json", "a"}, "--list only"},
      {"requeue without a file", {"--requeue"}, "wants a file, or --all"},
      {"requeue files and all", {"--requeue", "--all", "a"}, "not both"},
      {"all without requeue", {"--all"}, "--requeue only"},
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
    // Does not stop at a failure, so one run shows each line wrongly let through. What the options
    // hold after a refusal is not checked.
    EXPECT_FALSE(read(c.words, options, complaint));
    // The complaint starts out empty and no fragment is empty, so a refusal that says nothing
    // fails here.
    EXPECT_NE(complaint.find(c.want_in_complaint), std::string::npos) << complaint;
  }
}

}  // namespace
}  // namespace dovrin::test

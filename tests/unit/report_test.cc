// The operator's log lines over the in-memory platform: the facts of each
// line, the level, how values from outside are written, and where a line
// too long for its buffer is cut. The process tests read the same lines
// from a real socket; these reach what a real run cannot be made to do
// (a current directory that cannot be named, a mailer ended in an unknown
// way, a line exactly at its limit).
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

using platform::log_level;

constexpr std::size_t line_capacity = 8191;

class report_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    tally() = run_tally{};
  }

  // The one line logged since the last call; fails when there is not one.
  fake::log_record only_line() {
    std::vector<fake::log_record> got = world().log;
    world().log.clear();
    if (got.size() != 1) {
      ADD_FAILURE() << "want one log line, got " << got.size();
      return {log_level::info, ""};
    }
    return got[0];
  }
};

// Catches a wrong or missing fact of a failed batch's line: the count, the
// status, the saved file's full path (never a bare or relative name), or
// the directory where nothing could be saved.
TEST_F(report_test, failed_line_says_where_the_rest_went) {
  struct failed_case {
    const char* name;
    std::size_t delivered;
    const char* saved_name;  // null: nothing saved
    const char* trouble;
    int status;
    std::string directory;
    bool directory_unknown;
    std::string want;
  };
  const std::vector<failed_case> cases = {
      {"saved", 2, "Er0k.300", nullptr, 33, "/var/spool/dovrin/Errors", false,
       "batch failed: Can't send; 2 records delivered before it; status 33; "
       "rest saved in \"/var/spool/dovrin/Errors/Er0k.300\""},
      {"saved in the root directory", 1, "Er0k.300", nullptr, 33, "/", false,
       "batch failed: Can't send; 1 record delivered before it; status 33; "
       "rest saved in \"/Er0k.300\""},
      {"saved but spoilt", 0, "Er0k.300", "writing it failed", 44, "/var/spool/dovrin/Errors",
       false,
       "batch failed: Can't send; 0 records delivered before it; status 44; "
       "rest saved in \"/var/spool/dovrin/Errors/Er0k.300\", but writing it failed"},
      {"saved where the directory cannot be named", 0, "Er0k.300", nullptr, 33, "", true,
       "batch failed: Can't send; 0 records delivered before it; status 33; "
       "rest saved in \"Er0k.300\" in a directory that could not be named"},
      {"nothing saved", 3, nullptr, "no new file could be created", 44, "/var/spool/dovrin", false,
       "batch failed: Can't send; 3 records delivered before it; status 44; "
       "nothing saved in \"/var/spool/dovrin\": no new file could be created"},
      {"nothing saved where the directory cannot be named", 0, nullptr,
       "no new file could be created", 44, "", true,
       "batch failed: Can't send; 0 records delivered before it; status 44; "
       "nothing saved in a directory that could not be named: no new file could be created"},
  };
  for (const failed_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().current_directory = c.directory;
    world().current_directory_fails = c.directory_unknown;
    tally().records_before_failure = c.delivered;
    log_failed_run("Can't send", c.saved_name, c.trouble, c.status);
    const fake::log_record got = only_line();
    EXPECT_EQ(got.level, log_level::warning);
    EXPECT_EQ(got.text, c.want);
  }
}

// Catches counts that wrap past 32 bits, or a clean line logged as a
// warning.
TEST_F(report_test, clean_line_gives_the_tally_whole) {
  tally() = run_tally{70000, 5'000'000'123ULL};
  log_clean_run();
  const fake::log_record got = only_line();
  EXPECT_EQ(got.level, log_level::info);
  EXPECT_EQ(got.text, "batch delivered: 70000 records, 5000000123 bytes");
}

// Catches a byte written raw that could end the line, close the quotes or
// reach a terminal, or an escape that cannot be read back.
TEST_F(report_test, outside_bytes_are_written_as_octal_escapes) {
  struct byte_case {
    std::string value;
    std::string want;
  };
  const std::vector<byte_case> cases = {
      {"\x01", "\\001"},      {"\t", "\\011"},   {"\n", "\\012"},
      {"\r", "\\015"},        {"\x1b", "\\033"}, {" ", " "},
      {"\"", "\\042"},        {"\\", "\\134"},   {"~", "~"},
      {"\x7f", "\\177"},      {"\x80", "\\200"}, {"\xff", "\\377"},
      {"a-Z_0.9", "a-Z_0.9"},
  };
  for (const byte_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    fresh();
    world().environment = {{"UU_USER", c.value}};
    log_clean_run();
    EXPECT_EQ(only_line().text,
              "batch delivered: 0 records, 0 bytes; from user \"" + c.want + "\"");
  }
}

// Catches a value marked as cut that fitted, a line past its buffer, an
// escape split by the cut, or a fact after the cut that is there in part.
TEST_F(report_test, a_line_too_long_is_cut_at_a_mark_and_ends_there) {
  const std::string head = "batch delivered: 0 records, 0 bytes; from user \"";
  // The longest user that fits whole, with its closing quote; the last four
  // bytes of the buffer are kept for a mark.
  const std::size_t fits = line_capacity - 4 - head.size() - 1;

  world().environment = {{"UU_USER", std::string(fits, 'u')}};
  log_clean_run();
  EXPECT_TRUE(bytes_equal(only_line().text, head + std::string(fits, 'u') + "\""));

  world().environment = {{"UU_USER", std::string(fits + 1, 'u')}};
  log_clean_run();
  // The last byte is what does not fit; the mark takes the kept room.
  EXPECT_TRUE(bytes_equal(only_line().text, head + std::string(fits, 'u') + "\"..."));

  // Four bytes per line feed: the cut falls between two escapes.
  world().environment = {{"UU_USER", std::string(fits, '\n')}};
  log_clean_run();
  {
    const std::string text = only_line().text;
    ASSERT_GE(text.size(), head.size() + 4);
    EXPECT_LE(text.size(), line_capacity);
    EXPECT_EQ(text.substr(text.size() - 4), "\"...");
    const std::string escapes = text.substr(head.size(), text.size() - 4 - head.size());
    EXPECT_EQ(escapes.size() % 4, 0u);
    for (std::size_t i = 0; i < escapes.size(); i += 4) {
      ASSERT_EQ(escapes.substr(i, 4), "\\012") << "at " << i;
    }
  }

  // A system that fits leaves no room for the user: the line ends after it
  // with the mark of a cut between facts, nothing of ", user" in part.
  const std::string system_head = "batch delivered: 0 records, 0 bytes; from system \"";
  const std::size_t system_fits = line_capacity - 4 - system_head.size() - 1;
  world().environment = {{"UU_MACHINE", std::string(system_fits, 's')}, {"UU_USER", "uucp"}};
  log_clean_run();
  EXPECT_TRUE(
      bytes_equal(only_line().text, system_head + std::string(system_fits, 's') + "\" ..."));

  // A failed line whose directory is cut loses what follows it, the
  // trouble and the sender, whole.
  world().environment = {{"UU_USER", "uucp"}};
  world().current_directory = std::string("/").append(9000, 'd');
  log_failed_run("Can't send", "Er0k.300", "writing it failed", 44);
  {
    const std::string text = only_line().text;
    EXPECT_LE(text.size(), line_capacity);
    EXPECT_EQ(text.substr(text.size() - 4), "\"...");
    EXPECT_EQ(text.find("but"), std::string::npos);
    EXPECT_EQ(text.find("uucp"), std::string::npos);
    const std::string start =
        "batch failed: Can't send; 0 records delivered before it; status 44; rest saved in \"/ddd";
    EXPECT_EQ(text.substr(0, start.size()), start);
  }
}

// Catches a text of dovrin's own (written unquoted) cut though it fills the
// line exactly to its limit, or kept whole one byte past it.
TEST_F(report_test, a_fixed_text_is_cut_only_past_the_limit) {
  const std::string head = "batch failed: ";
  // The last four bytes of the buffer are kept for a mark.
  const std::size_t fits = line_capacity - 4 - head.size();
  struct cut_case {
    const char* name;
    std::size_t reason_size;
    std::string want;
  };
  const std::vector<cut_case> cases = {
      // Whole, and the next fact, which has no room, is the cut.
      {"exactly at the limit", fits, head + std::string(fits, 'r') + " ..."},
      {"one byte past it", fits + 1, head + " ..."},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string reason(c.reason_size, 'r');
    log_failed_run(reason.c_str(), "Er0k.300", nullptr, 33);
    const std::string text = only_line().text;
    EXPECT_LE(text.size(), line_capacity);
    EXPECT_TRUE(bytes_equal(text, c.want));
  }
}

// Catches a successful mailer logged, a failed one missing, or the wrong
// record or status in its line.
TEST_F(report_test, collected_mailer_line_gives_its_record_and_how_it_ended) {
  using kind = platform::child_end::kind;
  struct end_case {
    const char* name;
    platform::child_end end;
    std::string want;  // empty: no line
  };
  const std::vector<end_case> cases = {
      {"exit 0", {kind::exited, 0}, ""},
      {"exit 75", {kind::exited, 75}, "mailer for record 12 exited with status 75"},
      {"exit 255", {kind::exited, 255}, "mailer for record 12 exited with status 255"},
      // Win32's exit code of an access violation: all 32 bits, no sign.
      {"exit 0xC0000005",
       {kind::exited, 0xC0000005u},
       "mailer for record 12 exited with status 3221225477"},
      {"signal", {kind::signalled, 15}, "mailer for record 12 ended by signal 15"},
      {"unknown", {kind::unknown, 0}, "mailer for record 12 ended in an unknown way"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    note_failed_mailer(12, c.end);
    if (c.want.empty()) {
      EXPECT_TRUE(world().log.empty());
      continue;
    }
    const fake::log_record got = only_line();
    EXPECT_EQ(got.level, log_level::warning);
    EXPECT_EQ(got.text, c.want);
  }
  EXPECT_EQ(world().standard_error, "");
}

}  // namespace
}  // namespace dovrin::test

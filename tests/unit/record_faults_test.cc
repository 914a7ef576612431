// The faults intake finds in a header line as read, in the order of its
// judge, and the reason texts every program takes from one place.
#include "intake/record_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/mailer_argv.h"
#include "support/batch_text.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

// Catches a line without its line feed taken as whole, a NUL let through,
// or the kept text cut short at the NUL or past the line feed.
TEST(judge_line_ending, judges_the_line_feed_and_nul_and_keeps_what_must_be_reported) {
  struct line_case {
    const char* name;
    std::string line;  // as read_line stored it
    bool want_fault;
    std::string want_header_line;
  };
  const std::vector<line_case> cases = {
      {"ordinary line", "0000005 abcd dave\n", false, "0000005 abcd dave"},
      {"line feed alone", "\n", false, ""},
      {"no line feed", "0000005 abcd dave", true, "0000005 abcd dave"},
      {"NUL before the line feed", "0000005 ab\0cd dave\n"s, true, "0000005 ab\0cd dave"s},
      {"NUL first", "\0"s + "000005 abcd dave\n", true, "\0"s + "000005 abcd dave"},
      {"NUL just before the line feed", "0000005 abcd dave\0\n"s, true, "0000005 abcd dave\0"s},
      {"NUL and no line feed", "00\0"s + "00005", true, "00\0"s + "00005"},
      {"nothing at all", "", true, ""},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view header_line = "untouched";
    const char* fault = judge_line_ending(c.line, header_line);
    EXPECT_EQ(fault != nullptr, c.want_fault);
    if (fault != nullptr) {
      EXPECT_STREQ(fault, "missing newline");
    }
    EXPECT_EQ(std::string(header_line), c.want_header_line);
  }
}

// Catches the judge testing in another order than dovrin's record loop
// (the line's end, then the fields, then the addresses), a stage named
// wrongly, the fault text of a split lost, or a line longer than a reader
// takes judged whole, as a sender's would be if it trusted its own length.
TEST(judge_header_line, judges_end_fields_and_addresses_in_that_order) {
  std::string many;
  for (int i = 1; i <= 97; ++i) many += " a" + std::to_string(i);
  const std::string start = "0000001 abcd ";
  struct judge_case {
    const char* name;
    std::string line;  // as a reader takes it
    fault_stage want_stage;
    std::string want_fault;  // empty: sound
    std::string want_header_line;
    std::vector<std::string> want_addresses = {};  // when sound
  };
  const std::vector<judge_case> cases = {
      {"sound",
       "0000005 abcd dave bob\n",
       fault_stage::none,
       "",
       "0000005 abcd dave bob",
       {"dave", "bob"}},
      {"no line feed comes before a bad length", "00x0005 abcd dave", fault_stage::line,
       "missing newline", "00x0005 abcd dave"},
      {"a NUL comes before a bad length", "00x0005 abcd \0dave\n"s, fault_stage::line,
       "missing newline", "00x0005 abcd \0dave"s},
      {"a bad length comes before a bad address", "00x0005 abcd -dave\n", fault_stage::fields,
       "bad length", "00x0005 abcd -dave"},
      {"no dest address", "0000005 abcd \n", fault_stage::fields, "no dest address",
       "0000005 abcd "},
      {"a leading dash", "0000005 abcd dave -odq\n", fault_stage::addresses, "bad dest address",
       "0000005 abcd dave -odq"},
      {"97 addresses", "0000005 abcd" + many + "\n", fault_stage::addresses, "Too many args",
       "0000005 abcd" + many},
      {"line feed as character 4094",
       start + std::string(longest_header_line - start.size() - 1, 'x') + "\n",
       fault_stage::none,
       "",
       start + std::string(longest_header_line - start.size() - 1, 'x'),
       {std::string(longest_header_line - start.size() - 1, 'x')}},
      {"line feed as character 4095",
       start + std::string(longest_header_line - start.size(), 'x') + "\n", fault_stage::line,
       "missing newline", start + std::string(longest_header_line - start.size(), 'x')},
  };
  for (const judge_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view header_line;
    header_fields fields;
    mailer_argv argv;
    char error_text[error_text_size] = {};
    const header_verdict got = judge_header_line(c.line, header_line, fields, argv, error_text);
    EXPECT_EQ(static_cast<int>(got.stage), static_cast<int>(c.want_stage));
    EXPECT_EQ(got.fault == nullptr ? "" : std::string(got.fault), c.want_fault);
    EXPECT_EQ(std::string(header_line), c.want_header_line);
    if (c.want_fault.empty()) {
      std::vector<std::string> addresses;
      for (std::size_t i = 1; argv.entry[i] != nullptr; ++i) addresses.emplace_back(argv.entry[i]);
      EXPECT_EQ(addresses, c.want_addresses);
    }
  }
}

// Catches a reason text that differs from what the saved file and the
// notice have always said, or one written past its buffer.
TEST(form_header_reason, wraps_the_fault_and_stays_within_its_buffer) {
  char reason[reason_text_size];
  form_header_reason("bad length", reason);
  EXPECT_STREQ(reason, "Header line corrupted (bad length)");
  const std::string long_fault(2 * reason_text_size, 'x');
  form_header_reason(long_fault.c_str(), reason);
  EXPECT_EQ(std::string(reason).size(), reason_text_size - 1);
  EXPECT_EQ(std::string(reason).rfind("Header line corrupted (xxx", 0), 0u);
}

}  // namespace
}  // namespace dovrin::test

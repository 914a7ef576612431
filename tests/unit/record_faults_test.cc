// The faults intake finds in a header line as read, and the reason texts
// both programs take from one place.
#include "intake/record_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrin::test {
namespace {

using namespace std::string_literals;

// Catches a line without its line feed taken as whole, a NUL let through,
// or the kept text cut short at the NUL or past the line feed.
TEST(check_line_ending, judges_the_line_feed_and_nul_and_keeps_what_must_be_reported) {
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
    const char* fault = check_line_ending(c.line, header_line);
    EXPECT_EQ(fault != nullptr, c.want_fault);
    if (fault != nullptr) {
      EXPECT_STREQ(fault, "missing newline");
    }
    EXPECT_EQ(std::string(header_line), c.want_header_line);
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

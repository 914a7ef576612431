// The header-line tests with their fault texts, and the address split.
#include "intake/header_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

// Feeds tables of header lines and address texts to the parsing functions and compares the fault
// text, result code or parsed values with each row. The layout questions and the field parser are
// also run on the same lines and must agree with each other. Address splitting is checked on an
// argument vector that already holds an earlier result, and token copying by its text and final
// cursor. The rows need no fake platform, so these are plain tests without the fixture, and each
// loop names its row in the trace.
struct header_case {
  const char* name;
  std::string line;   // without its line feed
  const char* fault;  // null: sound
  // Rows that expect a fault leave this and the next two fields at their defaults, since the
  // values are compared for sound lines alone.
  std::size_t length = 0;
  unsigned checksum = 0;
  std::string addresses = "";
};

// Catches a position tested wrongly, the wrong fault text, or a later
// fault reported before an earlier one.
TEST(parse_header_fields, every_position_and_its_fault_text) {
  // Positions in the names count from 1: length at 1 to 7, a space at 8, checksum at 9 to 12, a
  // space at 13, addresses from 14. Literals are split after some \x escapes because a hex escape
  // takes in every hex digit that follows it. The s suffix keeps the bytes after a NUL, which a
  // plain literal would lose on conversion to a string.
  const std::vector<header_case> cases = {
      {"sound", "0000012 abcd alice", nullptr, 12, 0xabcd, "alice"},
      {"largest length", "9999999 FFFF x y", nullptr, 9999999, 0xffff, "x y"},
      {"digits weigh by position", "1234567 09aF x", nullptr, 1234567, 0x09af, "x"},
      {"checksum upper case", "0000000 ABCD a", nullptr, 0, 0xabcd, "a"},
      {"checksum mixed case", "0000000 aBcD a", nullptr, 0, 0xabcd, "a"},
      {"separators only after 13", "0000000 0000  \t ", nullptr, 0, 0, " \t "},
      {"empty line", "", "bad length"},
      {"shorter than the length field", "00001", "bad length"},
      {"letter in the length", "000001a 0000 a", "bad length"},
      {"sign in the length", "-000001 0000 a", "bad length"},
      {"space inside the length", "00 0001 0000 a", "bad length"},
      {"digit with the high bit set, last", "000000\xb1 0000 a", "bad length"},
      {"digit with the high bit set, first",
       "\xb0"
       "000001 0000 a",
       "bad length"},
      {"exactly seven digits", "0000001", "no space after length"},
      {"tab at 8", "0000001\t0000 a", "no space after length"},
      {"digit at 8", "00000010000 a", "no space after length"},
      {"byte 128+32 at 8",
       "0000001\xa0"
       "0000 a",
       "no space after length"},
      {"letter beyond f", "0000001 000g a", "bad checksum field"},
      {"space inside the checksum", "0000001 00 0 a", "bad checksum field"},
      {"hex digit with the high bit set",
       "0000001 00\xb0"
       "0 a",
       "bad checksum field"},
      {"letter with the high bit set",
       "0000001 \xc1"
       "000 a",
       "bad checksum field"},
      {"checksum cut short", "0000001 000", "bad checksum field"},
      {"line ends after the checksum", "0000001 0000", "no space after checksum"},
      {"tab at 13", "0000001 0000\ta", "no space after checksum"},
      {"fifth checksum digit", "0000001 00000 a", "no space after checksum"},
      {"nothing after 13", "0000001 0000 ", "no dest address"},
      {"NUL at 14", "0000001 0000 \0abc"s, "no dest address"},
      {"first fault wins", "x000001\t000g\t", "bad length"},
      {"second fault wins over later ones", "0000001\t000g\t", "no space after length"},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    header_fields fields;
    const char* got = parse_header_fields(c.line, fields);
    // Null means sound, and a std::string must not be built from a null pointer, so both sides are
    // mapped to a printable word first.
    EXPECT_EQ(got == nullptr ? "(sound)" : std::string(got),
              c.fault == nullptr ? "(sound)" : std::string(c.fault));
    // Both must be sound: after an unexpected fault the field values would only add noise to the
    // mismatch already reported.
    if (c.fault == nullptr && got == nullptr) {
      EXPECT_EQ(fields.length, c.length);
      EXPECT_EQ(fields.checksum, c.checksum);
      EXPECT_EQ(std::string(fields.addresses), c.addresses);
    }
  }
}

// Catches the layout's questions answered otherwise than the field tests
// answer them: a length read from anything but seven digits, a line taken
// as aligned with a blank or checksum digit out of place, or a line cut
// short taken for no header line's start (or the other way round).
TEST(header_line_layout, answers_as_the_field_tests_do) {
  struct layout_case {
    const char* name;
    std::string line;
    bool want_length;
    std::size_t length;
    bool want_aligned;
    bool want_begins;
  };
  // The three answers are independent. "00x1234 abcd x" is aligned although its length is damaged,
  // because alignment concerns the blanks and checksum digits. "000123" is too short to be
  // aligned, yet could be a header line cut off, so it counts as a beginning; so does the empty
  // line.
  const std::vector<layout_case> cases = {
      {"sound", "0001234 abcd x", true, 1234, true, true},
      {"length damaged, aligned", "00x1234 abcd x", false, 0, true, false},
      {"length sound, checksum damaged", "0001234 abcg x", true, 1234, false, false},
      {"length sound, no space at 13", "0001234 abcdx", true, 1234, false, false},
      {"six digits", "000123", false, 0, false, true},
      {"seven digits only", "0001234", true, 1234, false, true},
      {"cut inside the checksum", "0001234 ab", true, 1234, false, true},
      {"cut after the space at 13", "0001234 abcd ", true, 1234, true, true},
      {"a high byte as a digit", "000123\xb4 abcd x", false, 0, true, false},
      {"empty", "", false, 0, false, true},
      {"text of a message", "Subject: hello", false, 0, false, false},
      {"NUL at 14", "0001234 abcd \0"s, true, 1234, true, false},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so a reader that reports success without storing a length is caught.
    std::size_t length = 99;
    EXPECT_EQ(read_length_field(c.line, length), c.want_length);
    if (c.want_length) {
      EXPECT_EQ(length, c.length);
    }
    EXPECT_EQ(aligned_as_header_line(c.line), c.want_aligned);
    EXPECT_EQ(begins_like_header_line(c.line), c.want_begins);
    // Where the line is whole and sound up to its end, the field tests agree.
    header_fields fields;
    const bool sound = parse_header_fields(c.line, fields) == nullptr;
    // Sound means a readable length, alignment and a 14th byte that is not NUL. "0001234 abcd "
    // has 13 bytes and fails on size, while the row with a NUL at 14 passes the size test and
    // fails on the byte. The size test must come before the index.
    EXPECT_EQ(sound, c.want_length && c.want_aligned && c.line.size() > 13 && c.line[13] != '\0');
  }
}

// Catches a separator missing, or a byte taken for one by the locale.
TEST(is_address_separator, exactly_six_bytes) {
  std::string got;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    if (is_address_separator(static_cast<unsigned char>(c))) got += std::to_string(c) + " ";
  }
  // Tab, line feed, vertical tab, form feed, carriage return and space. Comparing the whole list
  // shows which byte is wrong.
  EXPECT_EQ(got, "9 10 11 12 13 32 ");
}

// The separator follows the last address too: many(2) gives "a1 a2 ". A row can therefore append
// "a97" directly and get a 97th address.
std::string many(int n, const std::string& separator = " ") {
  std::string text;
  for (int i = 1; i <= n; ++i) text.append("a").append(std::to_string(i)).append(separator);
  return text;
}

// The list that splitting many(n) must give, with the same names in the same order.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> all;
  for (int i = 1; i <= n; ++i) all.push_back(std::string("a").append(std::to_string(i)));
  return all;
}

struct split_case {
  const char* name;
  std::string text;
  int want_result;
  std::vector<std::string> want_addresses;  // on success
  // Also compared when a row expecting success is refused, so the unexpected error text appears in
  // the failure.
  std::string want_error = "";
};

// Catches addresses split at the wrong bytes, a 97th address let through,
// an address read as an option, and a refill that keeps stale entries of
// the vector's earlier content.
TEST(split_addresses, separators_limits_and_refusals) {
  // The limit is tested from both sides, 96 accepted and 97 refused. In the last row a dash word
  // stands 97th, and the dash fault must win over the count.
  const std::vector<split_case> cases = {
      {"one", "alice", 0, {"alice"}},
      {"all six separators", "a\tb\nc\vd\fe\rf g", 0, {"a", "b", "c", "d", "e", "f", "g"}},
      {"leading trailing repeated", " \t\v\f alice  \t bob\t\t", 0, {"alice", "bob"}},
      {"empty text", "", 0, {}},
      {"separators only", " \t\v\f ", 0, {}},
      {"NUL ends the text", "a\0b c"s, 0, {"a"}},
      {"NUL first", "\0abc"s, 0, {}},
      {"NUL right after a separator", "a \0b"s, 0, {"a"}},
      {"high bytes belong to the address", "caf\xc3\xa9 \x80\xff", 0, {"caf\xc3\xa9", "\x80\xff"}},
      {"byte 160 is no separator",
       "a\xa0"
       "b",
       0,
       {"a\xa0"
        "b"}},
      {"other control bytes belong",
       "a\x01"
       "b \x1b",
       0,
       {"a\x01"
        "b",
        "\x1b"}},
      {"bangs and at signs untouched",
       "host!user Mixed@Case.ORG",
       0,
       {"host!user", "Mixed@Case.ORG"}},
      {"dash inside is fine", "a-b c-", 0, {"a-b", "c-"}},
      {"96 addresses", many(96), 0, numbered(96)},
      {"96 with tabs", many(96, "\t"), 0, numbered(96)},
      {"97 fails, the last one", many(96) + "a97", -1, {}, "Too many args"},
      {"97 fails, trailing separators", many(97), -1, {}, "Too many args"},
      {"98 fails", many(98), -1, {}, "Too many args"},
      {"leading dash", "-odq", -1, {}, "bad dest address"},
      {"leading dash after good ones", "alice -f bob", -1, {}, "bad dest address"},
      {"lone dash", "alice -", -1, {}, "bad dest address"},
      {"dash as the 97th", many(96) + "-x", -1, {}, "bad dest address"},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    mailer_argv argv;
    char error_text[error_text_size] = {};
    // The vector is refilled over an earlier, longer content.
    ASSERT_EQ(split_addresses(argv, many(50), error_text), 0);
    // The same vector still holds a1 to a50. For "alice" a missing null after the first address
    // would let a2 and the rest show up in the comparison below.
    int got = split_addresses(argv, c.text, error_text);
    EXPECT_EQ(got, c.want_result);
    // Checked after refusals as well: entry 0 must stay the program name whatever the outcome.
    EXPECT_STREQ(argv.entry[0], "rmail");
    if (got == 0 && c.want_result == 0) {
      std::vector<std::string> addresses;
      std::size_t i = 1;
      // Addresses start at 1, after the program name. The bound on the room keeps the loop inside
      // the array should the closing null be missing.
      for (; i < mailer_argv_room && argv.entry[i] != nullptr; ++i)
        addresses.emplace_back(argv.entry[i]);
      EXPECT_EQ(addresses, c.want_addresses);
      // Here i is the index where the walk stopped: with 96 addresses in entries 1 to 96, the null
      // is at 97.
      EXPECT_LE(i, max_addresses + 1) << "the null end must follow at most 96 addresses";
    } else {
      EXPECT_EQ(std::string(error_text), c.want_error);
    }
  }
}

// Catches a copy that runs past its delimiter or leaves the cursor
// elsewhere.
TEST(copy_token, stops_at_the_delimiter_and_leaves_the_cursor_on_it) {
  struct token_case {
    const char* name;
    std::string text;
    std::string want_copy;
    // Offset from the start of the text; it equals the length of the copy, as the delimiter itself
    // is not consumed.
    std::size_t want_cursor;
  };
  const std::vector<token_case> cases = {
      {"at a space", "alice bob", "alice", 5},
      {"at a tab", "a\tb", "a", 1},
      {"at a NUL", "ab\0cd"s, "ab", 2},
      {"at the end", "alice", "alice", 5},
      {"high bytes", "\xe4\xf6 x", "\xe4\xf6", 2},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.name);
    char error_text[error_text_size] = {};
    const char* cursor = c.text.data();
    char* copy = copy_token(cursor, c.text.data() + c.text.size(), error_text);
    // Stops the test on null, since the next line builds a string from the pointer.
    ASSERT_NE(copy, nullptr);
    // Reads up to a NUL, so the copy must be terminated by copy_token itself; the source has a
    // space or tab there in some rows.
    EXPECT_EQ(std::string(copy), c.want_copy);
    EXPECT_EQ(static_cast<std::size_t>(cursor - c.text.data()), c.want_cursor);
    // The copy belongs to the caller and is released with the array form. The checks above it do
    // not return on failure, so it is reached for every copy.
    delete[] copy;
  }
}

}  // namespace
}  // namespace dovrin::test

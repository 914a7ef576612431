// The text dovrin-check takes from messages and gives out: a message's
// header and its fields, the quoting for a terminal and for JSON, and the
// wrapper's lines sorted from its pauses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/message_head.h"
#include "check/requeue_mode.h"
#include "check/text_out.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

// Catches a header cut at the wrong line, the body taken into it, a
// header split over two pieces lost, or one without an empty line kept
// without bound.
TEST(message_head, takes_the_lines_up_to_the_first_empty_one) {
  struct head_case {
    const char* name;
    std::vector<std::string> pieces;
    bool message_ends;
    std::string want_text;
    bool want_complete;
    bool want_cut;
  };
  const std::string big(check::message_head::longest, 'x');
  const std::vector<head_case> cases = {
      {"a header and a body",
       {"From: a\nSubject: b\n\nbody\n"},
       false,
       "From: a\nSubject: b\n",
       true,
       false},
      {"the empty line between two pieces",
       {"From: a\n", "\nbody\n"},
       false,
       "From: a\n",
       true,
       false},
      {"an empty header", {"\nbody\n"}, false, "", true, false},
      {"no empty line, the message ends", {"From: a\n"}, true, "From: a\n", true, false},
      {"no empty line, the message goes on", {"From: a\n"}, false, "From: a\n", false, false},
      {"longer than is kept", {big, "more"}, false, big, false, true},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.name);
    check::message_head head;
    for (const std::string& p : c.pieces) check::add_to_head(head, p.data(), p.size());
    if (c.message_ends) check::end_of_message(head);
    EXPECT_EQ(head.text, c.want_text);
    EXPECT_EQ(head.complete, c.want_complete);
    EXPECT_EQ(head.cut, c.want_cut);
  }
}

// Catches a field found by another name or in the wrong case only, its
// folded lines lost, a body line or a folded line taken for a field, or
// the UUCP "From " line not read for the sender.
TEST(message_head, finds_a_field_and_the_envelope_sender) {
  const std::string head =
      "From uucp!bob Tue Mar  5 14:07:09 1996\n"
      "Received: from x\n"
      " by y\n"
      "SUBJECT:   folded\n"
      "\tover two lines  \n"
      "X-Subject: not this\n";
  struct field_case {
    const char* name;
    bool want_found;
    std::string want;
  };
  const std::vector<field_case> cases = {
      {"Subject", true, "folded over two lines"},
      {"received", true, "from x by y"},
      {"From", false, ""},
      {"by y", false, ""},
  };
  for (const field_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value;
    EXPECT_EQ(check::header_field(head, c.name, value), c.want_found);
    if (c.want_found) {
      EXPECT_EQ(value, c.want);
    }
  }
  std::string sender;
  EXPECT_TRUE(check::envelope_sender(head, sender));
  EXPECT_EQ(sender, "uucp!bob");
  EXPECT_FALSE(check::envelope_sender("From: a\n", sender));
}

// Catches a byte that could steer a terminal let through (a control
// character, a C1 control in UTF-8, a byte that is no UTF-8), or text
// that needs no escape escaped.
TEST(text_out, quotes_for_the_terminal_and_for_json) {
  struct quote_case {
    const char* name;
    std::string text;
    std::string want_displayable;
    std::string want_json;
  };
  const std::vector<quote_case> cases = {
      {"plain", "Alice \"A\" <a@x>", "Alice \"A\" <a@x>", "\"Alice \\\"A\\\" <a@x>\""},
      {"tab and backslash", "a\tb\\c", "a\tb\\c", "\"a\\u0009b\\\\c\""},
      {"escape sequence", "\x1b[2J", "\\033[2J", "\"\\u001b[2J\""},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac",
       "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"a C1 control in UTF-8",
       "a\xc2\x9b"
       "b",
       "a\\302\\233b",
       "\"a\xc2\x9b"
       "b\""},
      {"Latin-1, no UTF-8", "caf\xe9", "caf\\351", "\"caf\xc3\xa9\""},
      {"a UTF-8 sequence cut short", "\xe2\x82", "\\342\\202", "\"\xc3\xa2\xc2\x82\""},
      {"an overlong form", "\xc0\xaf", "\\300\\257", "\"\xc3\x80\xc2\xaf\""},
      {"NUL and DEL", "a\0b\x7f"s, "a\\000b\\177", "\"a\\u0000b\\u007f\""},
  };
  for (const quote_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check::displayable(c.text), c.want_displayable);
    EXPECT_EQ(check::json_string(c.text), c.want_json);
  }
}

// Catches a pause line shown, one of the wrapper's own lines lost, or the
// records miscounted, with line ends of either kind.
TEST(sort_wrapper_messages, counts_the_pauses_and_keeps_the_rest) {
  const check::wrapper_messages got = check::sort_wrapper_messages(
      "dovrin: Sleeping\ndovrin: Idle\ndovrin: Regular priority\n"
      "rmail: something\n"
      "dovrin: Sleeping\r\ndovrin: Idle\r\ndovrin: Regular priority\r\n"
      "dovrin: waiting for some child to end\ndovrin: some child finished\n"
      "dovrin: Sleeping and more\n"
      "last without a line feed");
  EXPECT_EQ(got.records_handed_over, 2u);
  EXPECT_EQ(got.other_lines,
            (std::vector<std::string>{"rmail: something", "dovrin: Sleeping and more",
                                      "last without a line feed"}));
}

}  // namespace
}  // namespace dovrin::test

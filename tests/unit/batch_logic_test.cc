// dovrin-batch's pure logic: the names it takes and gives, the share-out
// of addresses over header lines and the receiver's reading of each line,
// the command line, and the summary a listing shows of a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/command_line.h"
#include "batch/header_lines.h"
#include "batch/list_queue.h"
#include "batch/names.h"
#include "support/batch_text.h"

namespace dovrin::batch {
namespace {

using dovrin::test::longest_header_line;

// Catches a neighbour name that could lead out of the queue directory or
// hide there accepted, or a plain UUCP name refused.
TEST(batch_names, a_neighbour_is_a_plain_uucp_name) {
  struct name_case {
    std::string name;
    bool good;
  };
  const std::vector<name_case> cases = {
      {"hub", true},        {"hub-2.example_x", true},
      {"A9", true},         {std::string(64, 'a'), true},
      {"", false},          {".", false},
      {"..", false},        {".hub", false},
      {"-hub", false},      {"a/b", false},
      {"a b", false},       {"a\nb", false},
      {"h\xc3\xa9", false}, {std::string(65, 'a'), false},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_name_fault(c.name) == nullptr, c.good);
  }
}

// Catches an address the receiver would split, cut or pass to its rmail as
// an option accepted, or an ordinary one (bytes above 127 included) refused.
TEST(batch_names, an_address_is_one_word_the_receiver_passes_on) {
  struct address_case {
    std::string address;
    bool good;
  };
  const std::vector<address_case> cases = {
      {"bob", true},
      {"bob@site.example", true},
      {"a!b!c", true},
      {"j\xc3\xb6rg", true},
      {"x-y", true},
      {"", false},
      {"-f", false},
      {"a b", false},
      {"a\tb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(address_fault(c.address) == nullptr, c.good);
  }
}

// Catches queued names that do not sort in the order of their numbers, or
// a name of the queue's own files taken for a record.
TEST(batch_names, queued_names_sort_by_number) {
  EXPECT_EQ(queued_name(42), "q00000000000000000042");
  EXPECT_LT(queued_name(999), queued_name(1000));
  EXPECT_LT(queued_name(1798764366435174406ull), queued_name(18446744073709551615ull));
  EXPECT_TRUE(is_queued_name(queued_name(7)));
  for (const char* other : {"lock", "flush-lock", "tmp", "sending", "q123",
                            "bad.q00000000000000000001", "q0000000000000000000x"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_queued_name(other));
  }
}

std::vector<std::string> addresses_of(std::size_t n, std::size_t size) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < n; ++i) {
    std::string a = std::to_string(i);
    all.push_back(std::string(size - a.size(), 'a') + a);
  }
  return all;
}

// Catches a header line with more than 96 addresses or more than 4094
// bytes, addresses lost or reordered over the share-out, more lines than
// needed, or a line the receiver would read otherwise than it was formed.
TEST(batch_header_lines, addresses_are_shared_out_within_both_limits) {
  struct share_case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::size_t> want_sizes;
  };
  const std::vector<share_case> cases = {
      {"one", {"bob"}, {1}},
      {"96", addresses_of(96, 5), {96}},
      {"97", addresses_of(97, 5), {96, 1}},
      {"200", addresses_of(200, 5), {96, 96, 8}},
      // 14 + 4 x 1000 + 3 blanks + line feed = 4018; a fifth passes 4094.
      {"long ones", addresses_of(9, 1000), {4, 4, 1}},
      // 13 + 4080 + line feed = 4094 exactly.
      {"one at the limit", {std::string(longest_header_line - 14, 'z')}, {1}},
      // Two that fit together exactly: 13 + 2000 + 1 + 2079 + 1 = 4094.
      {"two at the limit",
       {std::string(2000, 'a'), std::string(longest_header_line - 15 - 2000, 'b')},
       {2}},
      {"two just past it",
       {std::string(2000, 'a'), std::string(longest_header_line - 14 - 2000, 'b')},
       {1, 1}},
  };
  for (const share_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<address_group> groups;
    std::string why;
    ASSERT_TRUE(group_addresses(c.addresses, groups, why)) << why;
    std::vector<std::size_t> sizes;
    std::vector<std::string> all;
    for (const address_group& group : groups) {
      sizes.push_back(group.size());
      for (std::string_view a : group) all.emplace_back(a);
      const std::string line = form_header_line(longest_message, 0xbeef, group);
      EXPECT_LE(line.size(), longest_header_line);
      EXPECT_TRUE(receiver_reads_as_formed(line, longest_message, 0xbeef, group, why)) << why;
    }
    EXPECT_EQ(sizes, c.want_sizes);
    EXPECT_EQ(all, c.addresses);
  }
  std::vector<address_group> groups;
  std::string why;
  EXPECT_FALSE(group_addresses({"bob", std::string(4081, 'z')}, groups, why));
  EXPECT_NE(why.find("too long for a header line"), std::string::npos) << why;
}

// Catches the fields written in another width or base, or the judgement
// passing a line whose fields or addresses read back otherwise.
TEST(batch_header_lines, the_receiver_reads_each_line_as_formed) {
  const address_group group = {"alice", "bob"};
  EXPECT_EQ(form_header_line(72, 0xafd9, group), "0000072 afd9 alice bob\n");
  EXPECT_EQ(form_header_line(0, 0, {"x"}), "0000000 0000 x\n");
  std::string why;
  EXPECT_TRUE(receiver_reads_as_formed("0000072 afd9 alice bob\n", 72, 0xafd9, group, why));
  struct misread {
    const char* name;
    std::string line;
  };
  const std::vector<misread> cases = {
      {"another length", "0000073 afd9 alice bob\n"},
      {"another sum", "0000072 afd8 alice bob\n"},
      {"an address more", "0000072 afd9 alice bob carol\n"},
      {"an address split", "0000072 afd9 alice b\tob\n"},
      {"no line feed", "0000072 afd9 alice bob"},
      {"a bad field", "000007x afd9 alice bob\n"},
      {"an option", "0000072 afd9 alice -bob\n"},
  };
  for (const misread& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(receiver_reads_as_formed(c.line, 72, 0xafd9, group, why));
  }
}

batch_options read(std::vector<std::string> words, bool& ok, std::string& complaint) {
  words.insert(words.begin(), "dovrin-batch");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  batch_options options;
  ok = read_command_line(static_cast<int>(words.size()), argv.data(), options, complaint);
  return options;
}

// Catches an address taken for an option (it would be lost or change what
// is done), a flush option misread, or a usage error let through.
TEST(batch_command_line, each_form_reads_as_meant) {
  bool ok = false;
  std::string complaint;
  batch_options o = read({"hub", "-odq", "--flush", "bob"}, ok, complaint);
  ASSERT_TRUE(ok) << complaint;
  EXPECT_EQ(o.what, mode::queue);
  EXPECT_EQ(o.neighbour, "hub");
  EXPECT_EQ(o.addresses, (std::vector<std::string>{"-odq", "--flush", "bob"}));

  o = read({"--", "-hub", "bob"}, ok, complaint);
  ASSERT_TRUE(ok);
  EXPECT_EQ(o.neighbour, "-hub");

  o = read({"--flush", "--max-size", "5000", "--grade=C", "--uux", "/x/uux", "a", "b"}, ok,
           complaint);
  ASSERT_TRUE(ok) << complaint;
  EXPECT_EQ(o.what, mode::flush);
  EXPECT_EQ(o.flush.max_size, 5000u);
  EXPECT_EQ(o.flush.grade, "C");
  EXPECT_EQ(o.flush.uux, "/x/uux");
  EXPECT_EQ(o.flush.neighbours, (std::vector<std::string>{"a", "b"}));

  o = read({"--flush"}, ok, complaint);
  ASSERT_TRUE(ok);
  EXPECT_EQ(o.flush.max_size, std::size_t{1} << 20);

  o = read({"--list", "hub"}, ok, complaint);
  ASSERT_TRUE(ok);
  EXPECT_EQ(o.what, mode::list);
  EXPECT_EQ(o.neighbours, std::vector<std::string>{"hub"});

  struct refused {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<refused> cases = {
      {{}, "no neighbour and no address given"},
      {{"--"}, "no neighbour given"},
      {{"--flsuh"}, "unknown option --flsuh"},
      {{"--flush", "--max-size", "0"}, "--max-size wants a number of bytes from 1 on"},
      {{"--flush", "--max-size", "1k"}, "--max-size wants a number of bytes from 1 on"},
      {{"--flush", "--max-size"}, "--max-size wants a value"},
      {{"--flush", "--grade", "AB"}, "--grade wants one letter or digit"},
      {{"--flush", "--grade", "-"}, "--grade wants one letter or digit"},
      {{"--flush", "--uux="}, "--uux wants a program"},
      {{"--flush", "-x"}, "unknown option -x for --flush"},
      {{"--list", "a", "b"}, "--list takes at most one neighbour"},
      {{"--help", "x"}, "--help takes nothing more"},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.want);
    read(c.words, ok, complaint);
    EXPECT_FALSE(ok);
    EXPECT_NE(complaint.find(c.want), std::string::npos) << complaint;
  }
}

// Catches a listing that shows a body line as a header, misses a header
// written in another case, shows nothing for a message without From:, or
// cuts a folded field at its first line.
TEST(batch_list, a_message_is_summed_up_by_its_from_and_subject) {
  struct summary_case {
    const char* name;
    std::string start;
    std::string want_from;
    std::string want_subject;
  };
  const std::vector<summary_case> cases = {
      {"both", "From a@x Mon\nFrom: Alice <a@x>\nSubject: hi\n\nbody\n", "Alice <a@x>", "hi"},
      {"any case, blanks around", "From a Mon\nSUBJECT:   lots  \nfrom:\tB\n\n", "B", "lots"},
      {"the envelope for a missing From:", "From env@x Mon Jan 1\nSubject: s\n\n", "env@x", "s"},
      {"none past the header", "From e Mon\n\nSubject: not this\nFrom: nor this\n", "e", ""},
      {"a line cut by the look", "From e Mon\nSubject: cut", "e", ""},
      {"no envelope line", "Subject: s\n\n", "", "s"},
      {"a folded field, as dovrin-check --list joins it", "From e Mon\nSubject: one\n\ttwo\n\n",
       "e", "one two"},
      {"an empty From:", "From e Mon\nFrom:  \nSubject: s\n\n", "e", "s"},
  };
  for (const summary_case& c : cases) {
    SCOPED_TRACE(c.name);
    const message_summary got = summarise_message(c.start);
    EXPECT_EQ(got.from, c.want_from);
    EXPECT_EQ(got.subject, c.want_subject);
  }
}

}  // namespace
}  // namespace dovrin::batch

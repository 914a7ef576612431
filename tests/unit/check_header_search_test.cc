// The search for where a message should have ended: the first well-formed
// header line at the start of a line whose own length leads on to another,
// or the end of the input, wherever the pieces it is fed begin and end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "check/batch_walk.h"
#include "check/header_search.h"

namespace dovrin::test {
namespace {

std::string rec(const std::string& addresses, const std::string& body) {
  char head[16];
  std::snprintf(head, sizeof head, "%07zu ", body.size());
  return head + std::string("abcd ") + addresses + "\n" + body;
}

check::search_answer search(const std::string& stream, std::uint64_t from, std::size_t piece,
                            std::uint64_t first_fed = 0) {
  check::next_header_search s(from);
  if (piece == 0) piece = std::max<std::size_t>(stream.size(), 1);
  for (std::uint64_t at = first_fed; at < stream.size() && !s.settled(); at += piece) {
    const std::size_t n = std::min<std::size_t>(piece, stream.size() - at);
    s.feed(at, stream.data() + at, n);
  }
  s.input_ended();
  return s.answer();
}

// Catches a line of a message taken for the next header line, a real one
// missed because it was cut between two pieces, a length that leads into
// the middle of a line not followed, or the end of the input not offered.
TEST(next_header_search, finds_the_first_place_that_fits) {
  const std::string text = "Subject: hello\nsome text\n";  // 25 bytes
  const std::string good = rec("bob", "second\n");
  // A line that looks like a header line, whose length leads nowhere.
  const std::string lookalike = "0000099 abcd lookalike\n";
  struct search_case {
    const char* name;
    std::string stream;
    std::uint64_t from;
    bool want_found;
    bool want_at_end;
    std::uint64_t want_distance;
  };
  const std::vector<search_case> cases = {
      {"next record right after the message", text + good, 0, true, false, 25},
      {"the search starts later in the stream", "xx\n" + text + good, 3, true, false, 25},
      {"a lookalike line is passed over", text + lookalike + text + good, 0, true, false,
       25 + 23 + 25},
      {"a lookalike whose length leads to a line that is none",
       text + "0000003 abcd lookalike\nxyz" + "not a header line\n" + good, 0, true, false,
       25 + 26 + 18},
      {"a lookalike whose length leads on is taken: it fits", rec("x", "ab\n") + good, 0, true,
       false, 0},
      {"nothing fits: the end of the input", text + text, 0, true, true, 50},
      {"a header line that does not begin a line is not one", text + "abc" + good, 0, true, true,
       25 + 3 + good.size()},
      {"a length that leads into the middle of a line", "0000003 abcd x\nxyz0000001 abcd y\nq", 0,
       true, false, 0},
      {"a length past the end does not fit", text + "0000050 abcd z\nshort", 0, true, true,
       25 + 20},
      {"a length exactly to the end fits", text + "0000005 abcd z\nshort", 0, true, false, 25},
      {"an overlong line, then the next record", std::string(5000, 'x') + "\n" + good, 0, true,
       false, 5001},
      {"a faulty header line after the message does not count",
       text + "0000007 abcd -bob\nsecond\n" + good, 0, true, false, 25 + 25},
      {"nothing at all after the start", "abc\n", 4, true, true, 0},
  };
  for (const search_case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const check::search_answer got = search(c.stream, c.from, piece);
      EXPECT_EQ(got.found, c.want_found);
      EXPECT_EQ(got.at_end, c.want_at_end);
      EXPECT_EQ(got.distance, c.want_distance);
      EXPECT_FALSE(got.partial);
    }
  }
}

// Catches a search that reads on for ever, or answers with a length no
// header line could hold.
TEST(next_header_search, gives_up_past_the_longest_length) {
  std::string stream;
  while (stream.size() <= longest_message + 200000) stream += "no header line here\n";
  stream += rec("bob", "x\n");
  check::next_header_search s(0);
  std::uint64_t fed = 0;
  for (; fed < stream.size() && !s.settled(); fed += 65536) {
    s.feed(fed, stream.data() + fed, std::min<std::size_t>(65536, stream.size() - fed));
  }
  EXPECT_TRUE(s.settled()) << "it read all " << stream.size() << " bytes";
  EXPECT_LT(fed, stream.size());
  s.input_ended();
  EXPECT_FALSE(s.answer().found);
}

// Catches an answer from a stream seen only in part passed off as whole,
// or the first byte seen taken to begin a line.
TEST(next_header_search, a_start_not_seen_makes_the_answer_partial) {
  const std::string good = rec("bob", "second\n");
  const std::string stream = "0000001 abcd a\n" + std::string(100, 'y') + "\n" + good;
  // Fed from inside the first line: its rest is no header line, whatever it holds.
  const check::search_answer got = search(stream, 0, 7, 3);
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.partial);
  EXPECT_EQ(got.distance, 15u + 101u);
  const check::search_answer tail_only = search("0000001 abcd a\nz", 0, 0, 1);
  EXPECT_TRUE(tail_only.partial);
  EXPECT_TRUE(tail_only.at_end) << "the line begun before the bytes fed must not be a candidate";
}

}  // namespace
}  // namespace dovrin::test

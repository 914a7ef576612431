// The input stream: its translation (CRs removed, byte 26 ends the input)
// wherever the source's chunks and the stream's buffer happen to cut, the
// line reads at the header-line limit, direct reads and read failures.
#include "intake/input_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_test.h"
#include "intake/header_line.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

// Catches a CR kept, a byte after 26 let through, or bytes shifted wrongly
// around removed CRs.
TEST(translate_input, removes_crs_and_cuts_at_byte_26) {
  struct translate_case {
    const char* name;
    std::string raw;
    std::string want;
    bool want_stop;
  };
  const std::vector<translate_case> cases = {
      {"empty", "", "", false},
      {"plain", "abc\n", "abc\n", false},
      {"crlf", "a\r\nb\r\n", "a\nb\n", false},
      {"lone cr", "a\rb", "ab", false},
      {"crs only", "\r\r\r", "", false},
      {"cr first and last", "\rab\r", "ab", false},
      {"byte 26 alone", "\x1a", "", true},
      {"byte 26 ends it",
       "ab\x1a"
       "cd",
       "ab", true},
      {"crs after 26 do not matter", "a\r\x1a\r\rb", "a", true},
      // The first CR stands after the cut: a search for it that looks past
      // the 26 would keep the 26.
      {"cr right after 26",
       "ab\x1a"
       "\rcd",
       "ab", true},
      {"second 26",
       "a\x1a"
       "b\x1a",
       "a", true},
      {"NUL and high bytes pass", "a\0\xff\x8d"s, "a\0\xff\x8d"s, false},
  };
  for (const translate_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.raw;
    bool stop = false;
    std::size_t kept = translate_input(data.data(), data.size(), stop);
    EXPECT_EQ(data.substr(0, kept), c.want);
    EXPECT_EQ(stop, c.want_stop);
  }
}

class input_stream_test : public fake_test {
 protected:
  std::unique_ptr<input_stream> in = std::make_unique<input_stream>();

  std::string all_by_lines() {
    std::string all;
    std::vector<char> line(max_header_line + 2);
    for (;;) {
      line_read got = read_line(*in, line.data(), max_header_line);
      if (got.status != line_status::line) break;
      all.append(line.data(), got.length);
    }
    return all;
  }

  std::string all_by_bytes(std::size_t step) {
    std::string all;
    std::vector<char> data(step);
    for (;;) {
      std::size_t got = read_bytes(*in, data.data(), step);
      all.append(data.data(), got);
      if (got < step) break;
    }
    return all;
  }
};

struct chunk_case {
  const char* name;
  std::string raw;
  std::vector<std::size_t> chunks;  // empty: each read gets what it asks
  std::string want;
  std::size_t want_delivered;  // raw bytes taken from the source
};

// Once the input has ended, at its end or at byte 26, the source is never
// asked again.
void expect_no_more_reads(input_stream& in) {
  const std::size_t reads = fake::state().reads.size();
  char data[100];
  EXPECT_EQ(read_bytes(in, data, sizeof data), 0u);
  char line[max_header_line + 2];
  EXPECT_EQ(read_line(in, line, max_header_line).status, line_status::end);
  EXPECT_EQ(fake::state().reads.size(), reads) << "the source was asked again after the end";
}

std::vector<chunk_case> chunk_cases() {
  const std::size_t buffer = input_stream::buffer_size;
  return {
      {"cr at the very end of a chunk", "ab\r\ncd\r", {3, 3, 1}, "ab\ncd", 7},
      {"cr-only chunk between two", "a\r\r\rb\n", {1, 3, 2}, "ab\n", 6},
      {"cr-only chunks at the start", "\r\r\r\rxy", {2, 2, 2}, "xy", 6},
      {"byte 26 first in a chunk",
       "ab\x1a"
       "cd"
       "ef",
       {2, 3, 2},
       "ab",
       5},
      {"byte 26 last in a chunk",
       "ab\x1a"
       "cdef",
       {3, 4},
       "ab",
       3},
      {"byte 26 as the first byte of all",
       "\x1a"
       "abc",
       {1, 3},
       "",
       1},
      {"one byte a read", "x\r\ny\r\n\r\nz", {1}, "x\ny\n\nz", 9},
      {"cr at a buffer boundary",
       std::string(buffer - 1, 'a') + "\r\nb",
       {},
       std::string(buffer - 1, 'a') + "\nb",
       buffer + 2},
      {"more than a buffer of crs", std::string(buffer + 10, '\r') + "x", {}, "x", buffer + 11},
      {"byte 26 in the second buffer",
       std::string(buffer, 'a') + "b\x1a"
                                  "tail",
       {buffer},
       std::string(buffer, 'a') + "b",
       buffer + 6},
      {"byte 26 at the start of the second buffer",
       std::string(buffer, 'a') + "\x1a"
                                  "tail",
       {buffer},
       std::string(buffer, 'a'),
       buffer + 5},
  };
}

// Catches translation that depends on where the source's reads cut.
TEST_F(input_stream_test, translation_across_chunks_by_lines) {
  for (const chunk_case& c : chunk_cases()) {
    SCOPED_TRACE(c.name);
    fresh();
    world().input = c.raw;
    world().chunk_sizes = c.chunks;
    in = std::make_unique<input_stream>();
    EXPECT_TRUE(bytes_equal(all_by_lines(), c.want));
    EXPECT_EQ(world().input_delivered, c.want_delivered);
    expect_no_more_reads(*in);
  }
}

// Catches translation that depends on where the source's reads cut, in byte reads through the
// buffer and straight into the caller.
TEST_F(input_stream_test, translation_across_chunks_by_small_and_direct_reads) {
  for (std::size_t step :
       {std::size_t{1}, std::size_t{7}, input_stream::direct_read_size, std::size_t{100000}}) {
    for (const chunk_case& c : chunk_cases()) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      fresh();
      world().input = c.raw;
      world().chunk_sizes = c.chunks;
      in = std::make_unique<input_stream>();
      EXPECT_TRUE(bytes_equal(all_by_bytes(step), c.want));
      EXPECT_EQ(world().input_delivered, c.want_delivered);
      expect_no_more_reads(*in);
    }
  }
}

// Catches a byte lost or doubled at some chunk boundary no table names.
TEST_F(input_stream_test, random_chunks_give_the_same_bytes) {
  std::string raw;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    raw += "line " + std::to_string(i) + "\r\n";
    want += "line " + std::to_string(i) + "\n";
    if (i % 7 == 0) raw += "\r";
  }
  raw +=
      "\x1a"
      "never seen\r\n";
  for (std::uint32_t seed : {1u, 2u, 77u, 12345u}) {
    for (std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{5000}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", chunks up to " + std::to_string(max));
      fresh();
      world().input = raw;
      world().random_chunk_seed = seed;
      world().random_chunk_max = max;
      in = std::make_unique<input_stream>();
      EXPECT_TRUE(bytes_equal(all_by_lines(), want));
    }
  }
}

// Catches a large body copied twice, or a direct read that asks for more
// than the body and swallows the next record.
TEST_F(input_stream_test, large_requests_on_an_empty_buffer_go_straight_to_the_caller) {
  struct direct_case {
    const char* name;
    std::size_t count;
    bool want_direct;  // read straight into the caller's memory
  };
  const std::vector<direct_case> cases = {
      {"just below the direct size", input_stream::direct_read_size - 1, false},
      {"the direct size", input_stream::direct_read_size, true},
      {"a large body", 1000000, true},
  };
  for (bool with_crs : {false, true}) {
    for (const direct_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_crs ? ", with CRs" : ""));
      fresh();
      std::string raw;
      std::string want;
      while (want.size() < c.count + 100) {
        raw += with_crs ? "0123456789abcdef\r\n" : "0123456789abcdef\n";
        want += "0123456789abcdef\n";
      }
      world().input = raw;
      in = std::make_unique<input_stream>();
      std::string body(c.count, '\0');
      ASSERT_EQ(read_bytes(*in, body.data(), c.count), c.count);
      EXPECT_TRUE(bytes_equal(body, want.substr(0, c.count)));
      ASSERT_FALSE(world().reads.empty());
      const std::size_t first_ask = world().reads.front().first;
      if (c.want_direct) {
        // Into the caller's memory: never more than the body, never less
        // than a direct read is worth.
        EXPECT_GE(first_ask, input_stream::direct_read_size);
        EXPECT_LE(first_ask, c.count);
      } else {
        EXPECT_EQ(first_ask, input_stream::buffer_size);
      }
      // With CRs the last piece may shrink below the direct size and go
      // through the buffer; without them nothing of the body does.
      if (!with_crs) {
        EXPECT_EQ(in->end > 0, !c.want_direct) << "a large body must not be copied twice";
      }
      // The stream stands right after the body.
      EXPECT_TRUE(bytes_equal(all_by_bytes(64), want.substr(c.count)));
    }
  }
}

// Catches buffered bytes overtaken by a direct read.
TEST_F(input_stream_test, direct_read_after_buffered_bytes_keeps_them_first) {
  std::string body(50000, 'b');
  for (std::size_t i = 0; i < body.size(); i += 1000)
    body[i] = static_cast<char>('A' + i / 1000 % 26);
  std::string raw = "0050000 0000 x\r\n";
  for (std::size_t i = 0; i < body.size(); ++i) {
    raw += body[i];
    if (i % 333 == 0) raw += '\r';
  }
  raw += "next\n";
  world().input = raw;
  world().chunk_sizes = {700};
  char line[max_header_line + 2];
  line_read header_read = read_line(*in, line, max_header_line);
  EXPECT_EQ(std::string(line, header_read.length), "0050000 0000 x\n");
  std::string got(body.size(), '\0');
  ASSERT_EQ(read_bytes(*in, got.data(), got.size()), got.size());
  EXPECT_TRUE(bytes_equal(got, body));
  EXPECT_EQ(all_by_lines(), "next\n");
}

// Catches a line read that stops one short of the longest line, or writes
// past the header-line buffer (which holds exactly the longest line).
TEST_F(input_stream_test, line_reads_at_the_header_line_limit) {
  struct line_case {
    const char* name;
    std::size_t characters;  // of the line, its line feed included
    std::size_t want_first;  // bytes of the first read
    bool want_line_feed;     // the first read ended in the line feed
    std::string want_second;
  };
  const std::vector<line_case> cases = {
      {"4093", longest_header_line - 1, longest_header_line - 1, true, "next\n"},
      {"4094", longest_header_line, longest_header_line, true, "next\n"},
      {"4095", longest_header_line + 1, longest_header_line, false, "\n"},
      {"4096", longest_header_line + 2, longest_header_line, false, "x\n"},
  };
  for (std::vector<std::size_t> chunks : {std::vector<std::size_t>{}, std::vector<std::size_t>{1},
                                          std::vector<std::size_t>{longest_header_line - 1}}) {
    for (const line_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " +
                   (chunks.empty() ? std::string("any size") : std::to_string(chunks[0])));
      fresh();
      world().input = std::string(c.characters - 1, 'x') + "\r\nnext\n";
      world().chunk_sizes = chunks;
      in = std::make_unique<input_stream>();
      // On the heap and exactly the program's size, so a write past it is
      // caught by the sanitizer build.
      std::vector<char> buffer(header_line_buffer_size);
      char* line = buffer.data();
      line_read first = read_line(*in, line, max_header_line);
      EXPECT_EQ(first.status, line_status::line);
      EXPECT_EQ(first.length, c.want_first);
      EXPECT_EQ(first.length > 0 && line[first.length - 1] == '\n', c.want_line_feed);
      line_read second = read_line(*in, line, max_header_line);
      EXPECT_EQ(std::string(line, second.length), c.want_second);
    }
  }
}

// Catches a NUL taken for the end of a line, or a last line lost.
TEST_F(input_stream_test, line_ends_nul_and_end_of_input) {
  struct end_case {
    const char* name;
    std::string raw;
    std::vector<std::string> want_lines;
  };
  const std::vector<end_case> cases = {
      {"empty input", "", {}},
      {"nul inside a line is a byte like any other", "ab\0cd\nxy\n"s, {"ab\0cd\n"s, "xy\n"}},
      {"last line without a line feed", "ab\ncd", {"ab\n", "cd"}},
      {"empty lines", "\n\n", {"\n", "\n"}},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().input = c.raw;
    in = std::make_unique<input_stream>();
    std::vector<std::string> got;
    char line[max_header_line + 2];
    for (;;) {
      line_read r = read_line(*in, line, max_header_line);
      if (r.status == line_status::end) break;
      ASSERT_EQ(r.status, line_status::line);
      got.emplace_back(line, r.length);
    }
    EXPECT_EQ(got, c.want_lines);
  }
}

// Catches a failure forgotten (the rest would pass for the end of the
// batch) or the part of a line that arrived before it dropped.
TEST_F(input_stream_test, a_failed_read_is_sticky_and_keeps_what_arrived) {
  struct failure_case {
    const char* name;
    std::string raw;
    std::size_t fails_after;
    std::string want_line;  // what the first line read had before the failure
    line_status want_status;
  };
  const std::vector<failure_case> cases = {
      {"inside a header line", "0000001 0000 alice\n", 10, "0000001 00", line_status::failure},
      {"at a line boundary", "ab\ncd\n", 3, "ab\n", line_status::line},
      {"before anything", "ab\n", 0, "", line_status::failure},
      {"crs only before the failure", "\r\r\rab\n", 3, "", line_status::failure},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().input = c.raw;
    world().input_fails_after = c.fails_after;
    world().chunk_sizes = {2};
    in = std::make_unique<input_stream>();
    char line[max_header_line + 2];
    line_read first = read_line(*in, line, max_header_line);
    EXPECT_EQ(first.status, c.want_status);
    EXPECT_EQ(std::string(line, first.length), c.want_line);
    line_read again = read_line(*in, line, max_header_line);
    EXPECT_EQ(again.status, line_status::failure);
    EXPECT_EQ(again.length, 0u);
    char data[100];
    EXPECT_EQ(read_bytes(*in, data, sizeof data), 0u);
    EXPECT_TRUE(in->failed);
  }
}

// Catches a short body reported as whole, or a failure in a direct read
// lost.
TEST_F(input_stream_test, a_body_read_stops_short_at_a_failure_or_the_end) {
  struct short_case {
    const char* name;
    std::string raw;
    std::optional<std::size_t> fails_after;
    std::size_t count;
    std::string want;
    bool want_failed;
  };
  const std::vector<short_case> cases = {
      {"input ends", "abc", std::nullopt, 10, "abc", false},
      {"read fails", "abcdefghij", 4, 10, "abcd", true},
      {"byte 26 inside",
       "ab\x1a"
       "cdefgh",
       std::nullopt, 10, "ab", false},
      {"failure in a direct read", std::string(30000, 'z'), 20000, 25000, std::string(20000, 'z'),
       true},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().input = c.raw;
    world().input_fails_after = c.fails_after;
    world().chunk_sizes = {3};
    in = std::make_unique<input_stream>();
    std::string got(c.count, '\0');
    got.resize(read_bytes(*in, got.data(), c.count));
    EXPECT_TRUE(bytes_equal(got, c.want));
    EXPECT_EQ(in->failed, c.want_failed);
  }
}

// A source that is not standard input: a string, handed over a few bytes
// at a time, then -1 once `fails_at` bytes are out when that is set.
struct string_source {
  std::string bytes;
  std::size_t next = 0;
  std::size_t piece = 3;
  std::optional<std::size_t> fails_at;
  static long read(void* context, char* buffer, std::size_t size) {
    auto& s = *static_cast<string_source*>(context);
    if (s.fails_at && s.next >= *s.fails_at) return -1;
    std::size_t n = std::min({size, s.piece, s.bytes.size() - s.next});
    std::memcpy(buffer, s.bytes.data() + s.next, n);
    s.next += n;
    return static_cast<long>(n);
  }
};

// Catches a stream with a source of its own that still reads standard
// input, skips the translation, or loses a failure of the source.
TEST_F(input_stream_test, a_source_of_its_own_is_read_through_the_same_translation) {
  world().input = "standard input must not be read";
  string_source source;
  source.bytes =
      "ab\r\ncd\r\n\x1a"
      "after the end";
  in->source = string_source::read;
  in->source_context = &source;
  EXPECT_TRUE(bytes_equal(all_by_bytes(100), "ab\ncd\n"));
  EXPECT_TRUE(world().reads.empty()) << "standard input was read";
  EXPECT_FALSE(in->failed);

  string_source failing;
  failing.bytes = "0000005 abcd dave\nhello";
  failing.fails_at = 21;
  in = std::make_unique<input_stream>();
  in->source = string_source::read;
  in->source_context = &failing;
  EXPECT_TRUE(bytes_equal(all_by_bytes(100), "0000005 abcd dave\nhel"));
  EXPECT_TRUE(in->failed);
  EXPECT_TRUE(world().reads.empty());
}

// Catches bytes passed over that read_bytes would not have given (a CR, a
// byte after 26), the wrong count, or a failure lost.
TEST_F(input_stream_test, skipped_bytes_are_those_read_bytes_would_read) {
  struct skip_case {
    const char* name;
    std::string raw;
    std::size_t skip;
    std::optional<std::size_t> fails_after;
    std::size_t want_passed;
    std::string want_rest;
    bool want_failed;
  };
  const std::size_t buffer = input_stream::buffer_size;
  const std::vector<skip_case> cases = {
      {"within the buffer", "ab\r\ncdef", 4, std::nullopt, 4, "def", false},
      {"across fills", std::string(buffer + 5, 'a') + "\r\nrest", buffer + 6, std::nullopt,
       buffer + 6, "rest", false},
      {"to byte 26",
       "abc\x1a"
       "def",
       10, std::nullopt, 3, "", false},
      {"past the end", "abc", 10, std::nullopt, 3, "", false},
      {"a failure", std::string(100, 'z'), 80, 50, 50, "", true},
  };
  for (const skip_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().input = c.raw;
    world().input_fails_after = c.fails_after;
    world().chunk_sizes = {7};
    in = std::make_unique<input_stream>();
    EXPECT_EQ(skip_bytes(*in, c.skip), c.want_passed);
    EXPECT_TRUE(bytes_equal(all_by_bytes(1000), c.want_rest));
    EXPECT_EQ(in->failed, c.want_failed);
  }
}

}  // namespace
}  // namespace dovrin::test

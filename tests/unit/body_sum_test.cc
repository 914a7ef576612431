// The 16-bit sum of a message: its rotation, its signed bytes, its stop at
// the first NUL, and the same answer fed in pieces.
#include "intake/body_sum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dovrin::test {
namespace {

using namespace std::string_literals;

// Catches a rotation the wrong way, a byte added unsigned, a sum that runs
// past a NUL or stops at a byte 128 or above.
TEST(body_sum, worked_values) {
  struct sum_case {
    const char* name;
    std::string body;
    std::uint16_t want;
  };
  const std::vector<sum_case> cases = {
      {"empty", "", 0x0000},
      {"one byte", "A", 0x0041},
      // 0x0041 rotated right is 0x8020; + 'B' (66).
      {"rotation carries the low bit to the top", "AB", 0x8062},
      {"byte 255 counts as -1", "\xff", 0xffff},
      {"byte 128 counts as -128", "\x80", 0xff80},
      // 0xffff rotated is 0xffff; + 1 wraps to 0.
      {"wraps modulo 65536", "\xff\x01", 0x0000},
      {"stops at the first NUL", "A\0BCD"s, 0x0041},
      {"a NUL first sums nothing", "\0ABC"s, 0x0000},
      {"line feeds count", "\n\n", 0x000f},
  };
  for (const sum_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t got = sum_of_body(c.body.data(), c.body.size());
    EXPECT_EQ(got, c.want) << std::hex << "got 0x" << got << ", want 0x" << c.want;
  }
}

// Catches state lost between pieces: the rotation's value or the NUL stop.
TEST(body_sum, pieces_give_the_sum_of_the_whole) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body.push_back(static_cast<char>(1 + (i * 37) % 255));
  const std::string with_nul = body.substr(0, 2000) + "\0"s + body.substr(2000);
  for (const std::string& whole : {body, with_nul}) {
    const std::uint16_t want = sum_of_body(whole.data(), whole.size());
    for (std::size_t piece : {1u, 7u, 1999u, 2001u, 4096u}) {
      SCOPED_TRACE(piece);
      body_sum sum;
      for (std::size_t at = 0; at < whole.size(); at += piece) {
        add_to_body_sum(sum, whole.data() + at, std::min(piece, whole.size() - at));
      }
      EXPECT_EQ(sum.value, want);
    }
  }
}

}  // namespace
}  // namespace dovrin::test

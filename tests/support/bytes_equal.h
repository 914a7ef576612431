// Comparing large byte strings in tests, the one way every suite does it:
// `EXPECT_TRUE(bytes_equal(got, want))` reports, on a mismatch, both
// lengths, the first differing offset and a short escaped window of each
// string around it, never the whole strings. A 500 KB body printed in full
// hides the one byte that matters, and EXPECT_EQ's line diff of two large
// strings can cost gigabytes.
//
// Owns nothing; header-only. Failure: the returned AssertionResult carries
// the message; nothing else is reported.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace dovrin::test {

// Printable ASCII as it is, everything else (and the backslash) as \xHH,
// so a NUL or a CR in the window shows.
inline std::string escaped_window(std::string_view bytes, std::size_t from, std::size_t size) {
  std::string text;
  if (from > bytes.size()) from = bytes.size();
  const std::size_t to = std::min(bytes.size(), from + size);
  if (from > 0) text += "...";
  for (std::size_t i = from; i < to; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 32 && byte < 127 && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char piece[5];
      std::snprintf(piece, sizeof piece, "\\x%02x", byte);
      text += piece;
    }
  }
  if (to < bytes.size()) text += "...";
  return text;
}

inline ::testing::AssertionResult bytes_equal(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(got.size(), want.size());
  std::size_t offset = 0;
  while (offset < common && got[offset] == want[offset]) ++offset;
  constexpr std::size_t before = 20;
  constexpr std::size_t window = 64;
  const std::size_t from = offset > before ? offset - before : 0;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size()
         << "; first difference at offset " << offset
         << (offset == common ? " (one is a prefix of the other)" : "") << "; from offset " << from
         << "\n  got:  \"" << escaped_window(got, from, window) << "\"\n  want: \""
         << escaped_window(want, from, window) << "\"";
}

}  // namespace dovrin::test

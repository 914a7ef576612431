// Splitting the text a test reads back (a report, a record file, a stand-in's
// argv file, a header line's addresses) into its pieces: lines, NUL-separated
// strings, words. Every suite splits the same way, so a piece lost at the end
// or an empty one kept shows up alike everywhere.
//
// Owns nothing; header-only and free of any system's headers, so the unit,
// POSIX and Win32 suites share it. Failure: none.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrin::test {

// The pieces between `separator`s. A separator at the very end ends the
// last piece and starts none: "a\nb\n" and "a\nb" both give {"a", "b"},
// and "" gives nothing. Empty pieces between two separators are kept.
inline std::vector<std::string> pieces_of(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Lines without their line feeds.
inline std::vector<std::string> lines_of(std::string_view text) { return pieces_of(text, '\n'); }

// Strings each ended (or, the last, merely followed) by a NUL: an argv or
// an environment as a stand-in writes it.
inline std::vector<std::string> nul_separated(std::string_view text) {
  return pieces_of(text, '\0');
}

// The words between runs of spaces, none of them empty.
inline std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (std::string& piece : pieces_of(text, ' ')) {
    if (!piece.empty()) words.push_back(std::move(piece));
  }
  return words;
}

}  // namespace dovrin::test

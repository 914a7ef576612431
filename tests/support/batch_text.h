// Batch text for every suite (unit, process, Windows): header lines and
// records as dovrin reads them, bodies that show a shifted or translated
// byte, the batch as the input stream yields it, and the progress lines
// each record's pause and wait give on standard error.
//
// Owns nothing; header-only, and free of any system's headers, so that the
// in-memory, the POSIX and the Win32 harnesses build the same text the same
// way. Failure: none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace dovrin::test {

// The longest header line a batch may hold, its line feed included. Spelled
// out here rather than taken from the code's own constant, so a limit that
// drifts in the code fails the tests instead of moving them along with it.
constexpr std::size_t longest_header_line = 4094;

// Seven-digit length, the checksum field, the addresses, a line feed.
inline std::string header(std::size_t length, const std::string& addresses,
                          const std::string& checksum = "abcd") {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%07zu", length);
  return std::string(digits) + " " + checksum + " " + addresses + "\n";
}

// A header line and its body. The length counts the body without its
// carriage returns, which the input translation removes before it counts.
inline std::string record(const std::string& addresses, const std::string& body,
                          const std::string& checksum = "abcd") {
  const auto kept = std::count_if(body.begin(), body.end(), [](char c) { return c != '\r'; });
  return header(static_cast<std::size_t>(kept), addresses, checksum) + body;
}

inline std::string repeat(const std::string& text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// A body of every byte value the batch format lets through (no 13, no 26),
// so an off-by-one or a translation shows as a mismatch.
inline std::string patterned_body(std::size_t size, unsigned seed = 0) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>((i * 131 + seed) % 256);
    if (c == 13 || c == 26) c = static_cast<unsigned char>(c + 1);
    body[i] = static_cast<char>(c);
  }
  return body;
}

// The batch as dovrin's input stream yields it: no carriage return,
// nothing from the first byte 26 on.
inline std::string translated(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == 26) break;
    if (c != '\r') out += c;
  }
  return out;
}

// Standard error ends its lines with `line_end`: "\n", or "\r\n" where the
// system's text does (Windows).

// The pause after one record.
inline std::string pacing_lines(const std::string& line_end = "\n") {
  return "dovrin: Sleeping" + line_end + "dovrin: Idle" + line_end + "dovrin: Regular priority" +
         line_end;
}

// The wait for one of ten outstanding mailers.
inline std::string child_wait_lines(const std::string& line_end = "\n") {
  return "dovrin: waiting for some child to end" + line_end + "dovrin: some child finished" +
         line_end;
}

// Standard error of a run that delivers `count` records: a pause after
// each, and from the tenth on the wait after it.
inline std::string pacing_messages(std::size_t count, const std::string& line_end = "\n") {
  std::string all;
  for (std::size_t i = 1; i <= count; ++i) {
    all += pacing_lines(line_end);
    if (i >= 10) all += child_wait_lines(line_end);
  }
  return all;
}

}  // namespace dovrin::test

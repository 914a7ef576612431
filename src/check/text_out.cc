/*
 * Collects report text in a buffer and writes it out by stream. The `put` calls only append, and
 * `end_line` decides whether to flush. Outside text passes through `escaped`, so a line feed in it
 * cannot break a report line.
 */
#include "check/text_out.h"

#include <cstdio>

#include "platform/streams.h"

namespace dovrin::check {

namespace {

// Large enough that a report of a record per line costs a write per many
// records, small enough to stay flat.
constexpr std::size_t flush_size = 16384;

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && byte != '"' && byte != '\\') {
      out += c;
    } else {
      // Room for a backslash, three digits and the NUL: byte 10 becomes `\012`, and 255, the
      // largest, `\377`.
      char piece[5];
      std::snprintf(piece, sizeof piece, "\\%03o", byte);
      out += piece;
    }
  }
  return out;
}

text_out& text_out::put(std::string_view text) {
  buffer_.append(text);
  return *this;
}

text_out& text_out::put_number(std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so it fits with its NUL.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  return put(digits);
}

text_out& text_out::put_quoted(std::string_view text) {
  buffer_ += '"';
  buffer_ += escaped(text);
  buffer_ += '"';
  return *this;
}

text_out& text_out::put_escaped(std::string_view text) { return put(escaped(text)); }

void text_out::end_line() {
  buffer_ += '\n';
  if (to_ == stream::error || buffer_.size() >= flush_size) flush();
}

void text_out::flush() {
  if (buffer_.empty()) return;
  if (to_ == stream::output) {
    if (platform::write_standard_output(buffer_.data(), buffer_.size()) != buffer_.size()) {
      failed_ = true;
    }
  } else {
    platform::write_standard_error(buffer_.data(), buffer_.size());
  }
  // Cleared after a failed write too: the text is not tried again, and `failed_` stays set.
  buffer_.clear();
}

}  // namespace dovrin::check

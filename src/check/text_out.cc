/*
 * Turns outside text into forms fit for a terminal, a quoted value or JSON, and gathers report
 * text in a buffer until it is written. The converters return new strings and keep no state;
 * displayable and json_string share one strict UTF-8 check, and whatever fails it is handled a
 * byte at a time. The `put` calls only add to the buffer, while end_line decides whether to write
 * at once.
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
    // Quote and backslash are escaped too, so a backslash in the result always begins an escape
    // and a quote cannot end a quoted value early.
    if (byte >= 32 && byte < 127 && byte != '"' && byte != '\\') {
      out += c;
    } else {
      // Room for the backslash, three digits and the NUL: a newline becomes \012.
      char piece[5];
      std::snprintf(piece, sizeof piece, "\\%03o", byte);
      out += piece;
    }
  }
  return out;
}

namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it
// is none (a stray byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8_sequence(std::string_view text) {
  const unsigned char first = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned value = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    value = first & 0x1fu;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    value = first & 0x0fu;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    value = first & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0u) != 0x80u) return 0;
    // Each following byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    value = (value << 6) | (c & 0x3fu);
  }
  // The first byte alone cannot rule these out: E0 80 80 would decode to 0, and ED A0 80 to the
  // surrogate D800.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10ffff)) ||
      (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string displayable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    std::size_t used = 1;
    const std::size_t sequence = c >= 128 ? utf8_sequence(text) : 0;
    // U+0080 to U+009F are the C1 controls, in UTF-8 as C2 80 to C2 9F.
    const bool c1 = sequence == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
    if (c == '\t' || (c >= 32 && c < 127)) {
      out += static_cast<char>(c);
    } else if (sequence > 0 && !c1) {
      out.append(text.substr(0, sequence));
      used = sequence;
    } else {
      // One byte at a time, even for a C1 control: C2 85 comes out as \302, and then 85, now a
      // stray byte, as \205.
      out += escaped(text.substr(0, 1));
    }
    text.remove_prefix(used);
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    std::size_t used = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c == 127) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "\\u%04x", c);
      out += piece;
    } else if (c < 128) {
      out += static_cast<char>(c);
    } else if (const std::size_t sequence = utf8_sequence(text)) {
      out.append(text.substr(0, sequence));
      used = sequence;
    } else {
      // The character of the byte's own number, in UTF-8.
      out += static_cast<char>(0xc0 | (c >> 6));
      // Byte E9 becomes C3 A9, the UTF-8 of U+00E9, so the result stays valid UTF-8 whatever the
      // input.
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
    text.remove_prefix(used);
  }
  out += '"';
  return out;
}

text_out& text_out::put(std::string_view text) {
  buffer_.append(text);
  return *this;
}

text_out& text_out::put_number(std::uint64_t n) {
  // The largest 64-bit number has 20 digits, which leaves room for the NUL.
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
    // A short write is not tried again: the buffer is cleared all the same, and `failed_` stays
    // set through later writes that succeed.
    if (platform::write_standard_output(buffer_.data(), buffer_.size()) != buffer_.size()) {
      failed_ = true;
    }
  } else {
    platform::write_standard_error(buffer_.data(), buffer_.size());
  }
  buffer_.clear();
}

std::string date_text(const platform::calendar_time& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

}  // namespace dovrin::check

// What dovrin-check writes: lines of its report, built in a buffer and
// handed to standard output or standard error, and the quoting of text
// that comes from outside (addresses, reason lines, file names), for a
// terminal and for JSON.
//
// Owns: its buffer. A `text_out` for standard output writes at `flush`
// (or when its buffer fills, or when it is destroyed); one for standard
// error writes at every line's end, so a complaint is never held back.
// Failure: a write that does not go in whole is remembered in `failed`;
// nothing is thrown and nothing ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace dovrin::check {

enum class stream { output, error };

class text_out {
 public:
  explicit text_out(stream to) : to_(to) {}
  ~text_out() { flush(); }
  text_out(const text_out&) = delete;
  text_out& operator=(const text_out&) = delete;

  text_out& put(std::string_view text);
  text_out& put_number(std::uint64_t n);
  // Between double quotes, every byte outside printable ASCII and every
  // quote and backslash as a backslash and three octal digits.
  text_out& put_quoted(std::string_view text);
  // The same escapes without the quotes, for a value that ends a line.
  text_out& put_escaped(std::string_view text);
  // Ends the line; standard error is written at once.
  void end_line();
  void flush();
  bool failed() const { return failed_; }

 private:
  stream to_;
  std::string buffer_;
  bool failed_ = false;
};

// The escaped form put_escaped writes.
std::string escaped(std::string_view text);

// `text` for a terminal, as a message's header shows it: tabs, printable
// ASCII and UTF-8 as they are; every control character and every byte
// that is not UTF-8 as a backslash and three octal digits, so that no
// byte of a message can steer the terminal.
std::string displayable(std::string_view text);

// `text` as a JSON string, quotes included: UTF-8 as it is, every other
// byte from 128 up as the character of the same number (U+0080 to U+00FF),
// control characters escaped.
std::string json_string(std::string_view text);

// A time as both listings show it: "YYYY-MM-DD hh:mm:ss".
std::string date_text(const platform::calendar_time& t);

}  // namespace dovrin::check

// The header of a mail message, as a queue tool shows it: its lines up to
// the first empty one (a UUCP "From " line before them included), and the
// value of a field in it, its folded lines joined.
//
// Owns: the header's text, at most `longest` bytes of it, so a message
// without an empty line costs no more than that.
// Failure: none; a header cut at `longest` says so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "intake/input_stream.h"

namespace dovrin::check {

struct message_head {
  static constexpr std::size_t longest = std::size_t{64} * 1024;

  std::string text;       // the header's lines, each with its line feed
  bool complete = false;  // the empty line, or the message's end, was reached
  bool cut = false;       // longer than `longest`: `text` is its start
};

// The message's next bytes; nothing more is taken once the head is
// complete or cut.
void add_to_head(message_head& head, const char* data, std::size_t size);

// The message ended: what was taken is the whole header.
void end_of_message(message_head& head);

// Takes the head from what `in` yields next, as far as it needs: for the
// bytes after a damaged header line, most likely its message.
void read_head_from(message_head& head, input_stream& in);

// The value of the first field `name` (compared without regard to case),
// its folded lines joined with one space, without the blanks around it.
// False when the header has no such field.
bool header_field(std::string_view head, std::string_view name, std::string& value);

// The sender of a UUCP "From sender date" line that begins the header;
// false when there is none.
bool envelope_sender(std::string_view head, std::string& sender);

}  // namespace dovrin::check

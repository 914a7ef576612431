// The header line of a batch record: where its fields stand and what each
// must hold, the field tests, and the address split that turns it into the
// mailer argument vector. The layout lives here alone: a reader that asks
// about part of a line (its length, whether it stands where a header line
// would) asks these functions, never a line of its own making.
//
// Owns: nothing itself; the address copies it makes belong to the vector
// they are put into (delivery/mailer_argv.h), which releases them.
// Failure: `parse_header_fields` returns the fault text of the first faulty
// position; `split_addresses` and `copy_token` return -1 or null with the
// reason written into the caller's error text (at most error_text_size
// bytes, NUL included).
#pragma once

#include <cstddef>
#include <string_view>

#include "delivery/mailer_argv.h"

namespace dovrin {

constexpr std::size_t max_addresses = 96;
// The longest message the seven digits of a length field can announce.
constexpr std::size_t longest_message = 9999999;
constexpr std::size_t error_text_size = 200;
// Including its line feed.
constexpr std::size_t max_header_line = 4094;
// Room for a header line as read, and for its copy. A line read stores at
// most max_header_line bytes, the line feed included, and writes nothing
// past them: the text goes on with its length, never as a NUL-terminated
// string, so no byte beyond the longest line is needed. (An overlong line
// shows itself by filling all of them without a line feed.)
constexpr std::size_t header_line_buffer_size = max_header_line;
// A reason text ("Header line corrupted (...)") as the broken-batch store
// writes it and the notice quotes it.
constexpr std::size_t reason_text_size = 1000;

struct header_fields {
  std::size_t length = 0;  // 0 to 9,999,999
  // dovrin reads it and compares nothing; dovrin-check compares it with the
  // message's sum (body_sum.h).
  unsigned checksum = 0;
  std::string_view addresses;  // the line from position 14 on
};

// Positions 1 to 13: the length field, a space, the checksum field, a
// space. The addresses begin right after them.
constexpr std::size_t header_fields_size = 13;

// Writes positions 1 to 13 as a sender must: `length` (at most 9,999,999)
// in seven digits with its leading zeros, a space, `checksum` in four
// lower-case hexadecimal digits, a space; then a NUL.
void format_header_fields(std::size_t length, unsigned checksum,
                          char (&fields)[header_fields_size + 1]);

// Tests positions 1 to 13 of a header line given without its line feed,
// in the order of the positions, and that something follows them.
// Result: null when they are sound (and `fields` filled), else the fault
// text of the first faulty position.
const char* parse_header_fields(std::string_view line, header_fields& fields);

// What positions 1 to 7 say when they are seven decimal digits: false
// otherwise, whatever follows them.
bool read_length_field(std::string_view line, std::size_t& length);

// Positions 8 to 13 sound (a space, four hexadecimal digits, a space):
// the line stands where a header line would, whatever became of its length
// field and whatever follows. `checksum`, when given, gets the field's
// value.
bool aligned_as_header_line(std::string_view line, unsigned* checksum = nullptr);

// Every position `text` has is as a header line's must be there: it could
// be the start of one cut short (an empty text included). A text that
// reaches past position 13 must also have an address begun.
bool begins_like_header_line(std::string_view text);

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool is_address_separator(unsigned char c);

// Copies the address that starts at `cursor` (up to the next separator, NUL
// or `end`) into newly obtained memory, and moves `cursor` past it.
char* copy_token(const char*& cursor, const char* end, char* error_text);

// Refills `argv` with copies of the addresses in `text`, in the order of
// the line. On failure the copies made so far stay in `argv`, which owns
// them.
int split_addresses(mailer_argv& argv, std::string_view text, char* error_text);

}  // namespace dovrin

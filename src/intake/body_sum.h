// The 16-bit sum of a record's message that a header line's checksum field
// can carry. dovrin reads the field and does not compare it; dovrin-batch
// writes the sum there and dovrin-check compares the two, so batches
// between two sites of ours are checked from end to end.
//
// The sum, from 0: for each byte of the message before its first NUL, the
// sum is rotated right by one bit within 16 bits, then the byte, taken as
// a signed value from -128 to 127, is added modulo 65536. Bytes after the
// first NUL take no part (the reader that defined it walked a NUL-ended
// buffer). The bytes are those the receiver sees: carriage returns
// already removed.
//
// Owns nothing. Failure: none; the sum can be fed a piece at a time, so a
// message is never needed whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovrin {

struct body_sum {
  std::uint16_t value = 0;
  bool at_nul = false;  // a NUL was met: nothing more counts
};

// Adds the next `size` bytes of the message.
void add_to_body_sum(body_sum& sum, const char* data, std::size_t size);

// The sum of a whole message.
std::uint16_t sum_of_body(const char* data, std::size_t size);

}  // namespace dovrin

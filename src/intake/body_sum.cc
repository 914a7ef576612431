#include "intake/body_sum.h"

#include <bit>

namespace dovrin {

void add_to_body_sum(body_sum& sum, const char* data, std::size_t size) {
  if (sum.at_nul) return;
  std::uint16_t value = sum.value;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      sum.at_nul = true;
      break;
    }
    // One rotate and one add per byte, in 16 bits: the sum of a 10 MB
    // message is a chain of ten million of them. The byte is added as a
    // signed value whatever the signedness of char: bytes from 128 up take
    // away, which modulo 65536 is adding their sign extension.
    const auto byte = static_cast<std::int8_t>(static_cast<unsigned char>(data[i]));
    value = static_cast<std::uint16_t>(std::rotr(value, 1) + static_cast<std::uint16_t>(byte));
  }
  sum.value = value;
}

std::uint16_t sum_of_body(const char* data, std::size_t size) {
  body_sum sum;
  add_to_body_sum(sum, data, size);
  return sum.value;
}

}  // namespace dovrin

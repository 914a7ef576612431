#include "intake/body_sum.h"

#include <cstdint>
#include <cstring>

namespace dovrin {

void add_to_body_sum(body_sum& sum, const char* data, std::size_t size) {
  if (sum.at_nul) return;
  if (const void* nul = std::memchr(data, '\0', size)) {
    size = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    sum.at_nul = true;
  }
  // Each step waits for the one before (the rotation takes the sum's low
  // bit): a loop of a rotation and an add, nothing else in it.
  std::uint16_t value = sum.value;
  for (std::size_t i = 0; i < size; ++i) {
    value = static_cast<std::uint16_t>((value >> 1) | (value << 15));
    // The byte as a signed value whatever the signedness of char (C++20
    // converts to a signed type modulo 2^8): bytes from 128 up take away.
    const auto byte = static_cast<std::int8_t>(static_cast<unsigned char>(data[i]));
    value = static_cast<std::uint16_t>(value + byte);
  }
  sum.value = value;
}

std::uint16_t sum_of_body(const char* data, std::size_t size) {
  body_sum sum;
  add_to_body_sum(sum, data, size);
  return sum.value;
}

}  // namespace dovrin

#include "intake/body_sum.h"

namespace dovrin {

void add_to_body_sum(body_sum& sum, const char* data, std::size_t size) {
  if (sum.at_nul) return;
  unsigned value = sum.value;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      sum.at_nul = true;
      break;
    }
    value = ((value >> 1) | ((value & 1u) << 15)) & 0xffffu;
    // The byte as a signed value whatever the signedness of char: bytes
    // from 128 up take away.
    const int byte = static_cast<unsigned char>(data[i]);
    value = (value + static_cast<unsigned>(byte >= 128 ? byte - 256 : byte)) & 0xffffu;
  }
  sum.value = static_cast<std::uint16_t>(value);
}

std::uint16_t sum_of_body(const char* data, std::size_t size) {
  body_sum sum;
  add_to_body_sum(sum, data, size);
  return sum.value;
}

}  // namespace dovrin

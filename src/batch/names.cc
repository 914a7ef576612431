#include "batch/names.h"

#include <cstdio>

namespace dovrin::batch {

namespace {

constexpr std::size_t number_digits = 20;

bool letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

const char* system_name_fault(std::string_view name) {
  if (name.empty()) return "the neighbour's name is empty";
  if (name.size() > longest_system_name) return "the neighbour's name is longer than 64 characters";
  // It becomes a directory below the queue: "..", "/" or a leading dot
  // would put the queue somewhere else or hide it.
  if (name[0] == '.' || name[0] == '-') {
    return "the neighbour's name begins with '.' or '-', which no UUCP system name does";
  }
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (!letter_or_digit(byte) && c != '-' && c != '_' && c != '.') {
      return "the neighbour's name holds a character no UUCP system name has (only letters, "
             "digits, '-', '_' and '.')";
    }
  }
  return nullptr;
}

const char* address_fault(std::string_view address) {
  if (address.empty()) return "an address is empty";
  // The receiver's rmail would read it as an option of its own.
  if (address[0] == '-') return "an address begins with '-'";
  for (char c : address) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A blank would split it into two addresses at the other end, a line
    // feed would end the header line, a carriage return would be removed
    // and a NUL would end it; the other control bytes have no place in an
    // address either.
    if (byte == ' ') return "an address holds a blank";
    if (byte < 32 || byte == 127) return "an address holds a control character";
  }
  return nullptr;
}

std::string queued_name(std::uint64_t number) {
  char name[2 + number_digits];
  std::snprintf(name, sizeof name, "q%020llu", static_cast<unsigned long long>(number));
  return name;
}

bool is_queued_name(std::string_view name) {
  if (name.size() != 1 + number_digits || name[0] != 'q') return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace dovrin::batch

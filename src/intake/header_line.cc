#include "intake/header_line.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace dovrin {

namespace {

void set_error_text(char* error_text, const char* reason) {
  std::strncpy(error_text, reason, error_text_size - 1);
  error_text[error_text_size - 1] = '\0';
}

// Compared as unsigned bytes: nothing from 128 to 255 is a digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

unsigned char at(std::string_view line, std::size_t position) {
  return position < line.size() ? static_cast<unsigned char>(line[position]) : '\0';
}

// Where each field of a header line stands, counted from 0 (the line's
// positions 1 to 14 are these plus one).
constexpr std::size_t length_field = 0;                   // seven decimal digits
constexpr std::size_t length_field_end = 7;               // the space after them
constexpr std::size_t checksum_field = 8;                 // four hexadecimal digits
constexpr std::size_t checksum_field_end = 12;            // the space after them
constexpr std::size_t address_list = header_fields_size;  // the addresses, to the end

// The first fault of positions 8 to 13, with the checksum field's value.
const char* blanks_and_checksum_fault(std::string_view line, unsigned& checksum) {
  checksum = 0;
  if (at(line, length_field_end) != ' ') return "no space after length";
  for (std::size_t i = checksum_field; i < checksum_field_end; ++i) {
    int value = hex_value(at(line, i));
    if (value < 0) return "bad checksum field";
    checksum = checksum * 16 + static_cast<unsigned>(value);
  }
  if (at(line, checksum_field_end) != ' ') return "no space after checksum";
  return nullptr;
}

}  // namespace

bool read_length_field(std::string_view line, std::size_t& length) {
  length = 0;
  for (std::size_t i = length_field; i < length_field_end; ++i) {
    unsigned char c = at(line, i);
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

bool aligned_as_header_line(std::string_view line, unsigned* checksum) {
  unsigned value = 0;
  const bool aligned = blanks_and_checksum_fault(line, value) == nullptr;
  if (aligned && checksum != nullptr) *checksum = value;
  return aligned;
}

bool begins_like_header_line(std::string_view text) {
  for (std::size_t i = 0; i < text.size() && i <= address_list; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool sound = i < length_field_end      ? c >= '0' && c <= '9'
                       : i == length_field_end   ? c == ' '
                       : i < checksum_field_end  ? hex_value(c) >= 0
                       : i == checksum_field_end ? c == ' '
                                                 : c != '\0';
    if (!sound) return false;
  }
  return true;
}

void format_header_fields(std::size_t length, unsigned checksum,
                          char (&fields)[header_fields_size + 1]) {
  std::snprintf(fields, sizeof fields, "%07zu %04x ", length % 10000000, checksum & 0xffffu);
}

const char* parse_header_fields(std::string_view line, header_fields& fields) {
  fields = header_fields{};
  if (!read_length_field(line, fields.length)) return "bad length";
  if (const char* fault = blanks_and_checksum_fault(line, fields.checksum)) return fault;
  if (line.size() <= address_list || line[address_list] == '\0') return "no dest address";
  fields.addresses = line.substr(address_list);
  return nullptr;
}

bool is_address_separator(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

char* copy_token(const char*& cursor, const char* end, char* error_text) {
  const char* start = cursor;
  while (cursor < end && *cursor != '\0' &&
         !is_address_separator(static_cast<unsigned char>(*cursor))) {
    ++cursor;
  }
  std::size_t size = static_cast<std::size_t>(cursor - start);
  char* copy = new (std::nothrow) char[size + 1];
  if (copy == nullptr) {
    set_error_text(error_text, "Out of memory");
    return nullptr;
  }
  std::memcpy(copy, start, size);
  copy[size] = '\0';
  return copy;
}

int split_addresses(mailer_argv& argv, std::string_view text, char* error_text) {
  clear_addresses(argv);
  std::size_t n = 1;
  const char* cursor = text.data();
  // The text ends at its end or at a NUL, whichever comes first.
  const char* end = cursor + text.size();
  if (const void* nul = std::memchr(cursor, '\0', text.size())) end = static_cast<const char*>(nul);
  for (;;) {
    while (cursor < end && is_address_separator(static_cast<unsigned char>(*cursor))) ++cursor;
    if (cursor == end) return 0;
    char* address = copy_token(cursor, end, error_text);
    if (address == nullptr) return -1;
    // Never refused: the room asserted below holds every address the line
    // may bring before it is refused.
    adopt_address(argv, address);
    ++n;
    // A mailer reads a leading dash as an option of its own ("-odq" queues
    // silently, "-f" sets the sender, others make it refuse and lose the
    // message without our knowing): such an address is never passed on.
    if (address[0] == '-') {
      set_error_text(error_text, "bad dest address");
      return -1;
    }
    // n counts "rmail" too, so it reaches max_addresses + 2 with the first
    // address past the limit; that one is stored already, with the null end
    // after it, hence the room asserted below.
    static_assert(mailer_argv_room >= max_addresses + 3, "the address past the limit is stored");
    if (n == max_addresses + 2) {
      set_error_text(error_text, "Too many args");
      return -1;
    }
  }
}

}  // namespace dovrin

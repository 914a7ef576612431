/*
 * Finds the first line feed of a header line, looks for a NUL only in front of it, and wraps a
 * fault text into the reason reported.
 */
#include "intake/record_faults.h"

#include <cstdio>
#include <cstring>

namespace dovrin {

const char* check_line_ending(std::string_view line, std::string_view& header_line) {
  // An empty view may hold a null pointer, which memchr must not be given even for length 0.
  const void* lf = line.empty() ? nullptr : std::memchr(line.data(), '\n', line.size());
  if (lf == nullptr) {
    header_line = line;
    return missing_newline_fault;
  }
  header_line =
      line.substr(0, static_cast<std::size_t>(static_cast<const char*>(lf) - line.data()));
  if (!header_line.empty() &&
      std::memchr(header_line.data(), '\0', header_line.size()) != nullptr) {
    return missing_newline_fault;
  }
  return nullptr;
}

void form_header_reason(const char* fault, char (&reason)[reason_text_size]) {
  std::snprintf(reason, sizeof reason, "Header line corrupted (%s)", fault);
}

}  // namespace dovrin

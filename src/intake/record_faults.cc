/*
 * Puts a header line through its tests in order, the line's end, the fields, then the address
 * split, and stops at the first fault, which comes back with the stage that found it.
 */
#include "intake/record_faults.h"

#include <cstdio>
#include <cstring>

namespace dovrin {

const char* judge_line_ending(std::string_view line, std::string_view& header_line) {
  // An empty view may hold a null pointer, which memchr must not be given even for zero bytes.
  const void* lf = line.empty() ? nullptr : std::memchr(line.data(), '\n', line.size());
  if (lf == nullptr) {
    header_line = line;
    return missing_newline_fault;
  }
  // Set before the NUL test, so "a\0b\n" fails with all three bytes before the line feed in
  // header_line.
  header_line =
      line.substr(0, static_cast<std::size_t>(static_cast<const char*>(lf) - line.data()));
  if (!header_line.empty() &&
      std::memchr(header_line.data(), '\0', header_line.size()) != nullptr) {
    return missing_newline_fault;
  }
  return nullptr;
}

header_verdict judge_header_fields(std::string_view header_line, header_fields& fields,
                                   mailer_argv& argv, char (&error_text)[error_text_size]) {
  if (const char* fault = parse_header_fields(header_line, fields)) {
    return {fault_stage::fields, fault};
  }
  if (split_addresses(argv, fields.addresses, error_text) != 0) {
    // This fault points into the caller's buffer, so it is good only until error_text is reused or
    // gone.
    return {fault_stage::addresses, error_text};
  }
  return {};
}

header_verdict judge_header_line(std::string_view line, std::string_view& header_line,
                                 header_fields& fields, mailer_argv& argv,
                                 char (&error_text)[error_text_size]) {
  // Cut before the search, so a line feed at index max_header_line is not found and the line
  // fails.
  if (line.size() > max_header_line) line = line.substr(0, max_header_line);
  if (const char* fault = judge_line_ending(line, header_line)) {
    return {fault_stage::line, fault};
  }
  return judge_header_fields(header_line, fields, argv, error_text);
}

void form_header_reason(const char* fault, char (&reason)[reason_text_size]) {
  std::snprintf(reason, sizeof reason, "Header line corrupted (%s)", fault);
}

}  // namespace dovrin

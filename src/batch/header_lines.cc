/*
 * Builds header lines and checks them against the receiver's own reading. group_addresses shares
 * out the addresses, form_header_line writes one group as a line, and receiver_reads_as_formed
 * parses that line again through judge_as_receiver and compares the result with what was meant.
 * The groups hold views into the caller's address strings, which must stay alive and unchanged
 * while the groups are in use.
 */
#include "batch/header_lines.h"

#include "delivery/mailer_argv.h"
#include "intake/header_line.h"
#include "intake/record_faults.h"

namespace dovrin::batch {

bool group_addresses(const std::vector<std::string>& addresses, std::vector<address_group>& groups,
                     std::string& why) {
  groups.clear();
  // The line's length with its line feed: the fields, the addresses, one
  // blank between two of them, the line feed.
  std::size_t line_size = 0;
  for (const std::string& address : addresses) {
    const std::size_t alone = header_fields_size + address.size() + 1;
    if (alone > max_header_line) {
      why = "an address is too long for a header line (" + std::to_string(address.size()) +
            " bytes; at most " + std::to_string(max_header_line - header_fields_size - 1) + ")";
      return false;
    }
    // With 13 bytes of fields, addresses of 5 and 7 bytes give 13 + 5 + 1 = 19, then 19 + 1 + 7 =
    // 27. The test for no groups comes first because back() needs one.
    if (groups.empty() || groups.back().size() == max_addresses ||
        line_size + 1 + address.size() > max_header_line) {
      groups.emplace_back();
      line_size = alone;
    } else {
      line_size += 1 + address.size();
    }
    groups.back().push_back(address);
  }
  return true;
}

std::string form_header_line(std::size_t length, std::uint16_t sum, const address_group& group) {
  char fields[header_fields_size + 1];
  format_header_fields(length, sum, fields);
  std::string line(fields, header_fields_size);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) line += ' ';
    line.append(group[i]);
  }
  line += '\n';
  return line;
}

bool judge_as_receiver(std::string_view line_as_read, std::string_view& text, header_fields& fields,
                       mailer_argv& argv, std::string& why) {
  char error_text[error_text_size] = "";
  const header_verdict verdict = judge_header_line(line_as_read, text, fields, argv, error_text);
  if (verdict.stage == fault_stage::none) return true;
  why = verdict.fault;
  return false;
}

bool receiver_reads_as_formed(std::string_view line, std::size_t length, std::uint16_t sum,
                              const address_group& group, std::string& why) {
  if (line.size() > max_header_line) {
    why = "the header line would be longer than " + std::to_string(max_header_line) + " bytes";
    return false;
  }
  std::string_view text;
  header_fields fields;
  mailer_argv argv;
  if (!judge_as_receiver(line, text, fields, argv, why)) return false;
  if (fields.length != length || fields.checksum != sum) {
    why = "the length or checksum field does not read back as written";
    return false;
  }
  // The addresses start at entry 1, so for a group of two, entries 1 and 2 must match and entry 3
  // must be null. The null test precedes the comparison, since a string_view cannot be made from a
  // null pointer.
  std::size_t n = 0;
  for (; n < group.size(); ++n) {
    const char* got = argv.entry[n + 1];
    if (got == nullptr || group[n] != got) {
      why = "the receiver would read other addresses than those written";
      return false;
    }
  }
  if (argv.entry[n + 1] != nullptr) {
    why = "the receiver would read more addresses than those written";
    return false;
  }
  return true;
}

}  // namespace dovrin::batch

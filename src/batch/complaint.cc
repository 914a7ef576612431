/*
 * Puts the program's name before each message and sends it to standard error through complain, or
 * to the operator's log through log_line, which log_warning and log_info share.
 */
#include "batch/complaint.h"

#include <string>

#include "check/text_out.h"
#include "platform/streams.h"

namespace dovrin::batch {

namespace {

void log_line(platform::log_level level, std::string_view text) {
  std::string line = "dovrin-batch: ";
  line += check::escaped(text);
  // Cut after escaping, because escapes can lengthen the text; the limit covers the prefix too.
  if (line.size() > platform::log_line_capacity) line.resize(platform::log_line_capacity);
  platform::log_for_operator(level, line.c_str());
}

}  // namespace

int complain(int status, std::string_view text) {
  check::text_out(check::stream::error).put("dovrin-batch: ").put(text).end_line();
  return status;
}

std::string about(std::string_view neighbour, std::string_view text) {
  std::string line(neighbour);
  line.append(": ").append(text);
  return line;
}

void log_warning(std::string_view text) { log_line(platform::log_level::warning, text); }

void log_info(std::string_view text) { log_line(platform::log_level::info, text); }

}  // namespace dovrin::batch

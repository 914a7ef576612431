#include "report/report.h"

#include <cstdio>
#include <string>

namespace dovrin {

namespace {

run_tally the_tally;

// One log line, built in a fixed buffer: a long value is cut, never a
// reason to obtain memory.
struct log_line {
  char text[1024];
  std::size_t used = 0;

  void put(std::string_view part) {
    for (char c : part) put_char(c);
  }

  // Text from outside (the batch, the environment, a directory name) is
  // written with its control bytes escaped, so no value can start a line
  // of its own or pass for another program's entry.
  void put_quoted(std::string_view part) {
    for (char c : part) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 32 || byte == 127 || byte == '\\') {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
        put(escaped);
      } else {
        put_char(c);
      }
    }
  }

  void put_number(std::uint64_t n) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    put(digits);
  }

  void put_char(char c) {
    if (used + 1 < sizeof text) text[used++] = c;
  }

  void send(platform::log_level level) {
    text[used] = '\0';
    platform::log_for_operator(level, text);
  }
};

void put_sender(log_line& line) {
  const char* system = platform::environment_value("UU_MACHINE");
  const char* user = platform::environment_value("UU_USER");
  if (system != nullptr) {
    line.put(", from system ");
    line.put_quoted(system);
  }
  if (user != nullptr) {
    line.put(system != nullptr ? " user " : ", from user ");
    line.put_quoted(user);
  }
}

void put_records(log_line& line, std::size_t records) {
  line.put_number(records);
  line.put(records == 1 ? " record" : " records");
}

}  // namespace

void say(std::string_view text) { platform::write_standard_error(text.data(), text.size()); }

run_tally& tally() { return the_tally; }

void log_clean_run() {
  log_line line;
  line.put("batch delivered: ");
  put_records(line, the_tally.records_delivered);
  line.put(", ");
  line.put_number(the_tally.bytes_delivered);
  line.put(" bytes");
  put_sender(line);
  line.send(platform::log_level::info);
}

void log_failed_run(const char* reason, const char* saved_name, const char* trouble, int status) {
  log_line line;
  line.put("batch failed: ");
  line.put_quoted(reason);
  line.put("; ");
  put_records(line, the_tally.records_delivered);
  line.put(" delivered before it");
  put_sender(line);
  if (saved_name != nullptr) {
    line.put("; rest saved in ");
    std::string path;
    bool named = false;
    try {
      named = platform::full_program_name("", saved_name, path);
    } catch (...) {
      named = false;
    }
    line.put_quoted(named ? std::string_view(path) : std::string_view(saved_name));
  } else {
    line.put("; nothing saved");
  }
  if (trouble != nullptr) {
    line.put(": ");
    line.put(trouble);
  }
  line.put("; status ");
  line.put_number(static_cast<std::uint64_t>(status));
  line.send(platform::log_level::warning);
}

void note_collected_mailer(std::size_t record, const platform::child_end& end) {
  using kind = platform::child_end::kind;
  if (end.how == kind::exited && end.code == 0) return;
  log_line line;
  line.put("mailer for record ");
  line.put_number(record);
  switch (end.how) {
    case kind::exited:
      line.put(" exited with status ");
      line.put_number(static_cast<std::uint64_t>(end.code));
      break;
    case kind::signalled:
      line.put(" ended by signal ");
      line.put_number(static_cast<std::uint64_t>(end.code));
      break;
    case kind::unknown:
      line.put(" ended in an unknown way");
      break;
  }
  line.send(platform::log_level::warning);
}

}  // namespace dovrin

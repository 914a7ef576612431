#include "report/report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/streams.h"

namespace dovrin {

namespace {

run_tally the_tally;

// One log line, built in a fixed buffer: a long value is cut, never a
// reason to obtain memory. The buffer takes a saved file's full path of
// the longest usual length with every other fact of the line, so only an
// outlandish value is ever cut.
//
// A cut line ends at its mark: whatever would follow is left out, so no
// fact after the cut can appear in part and be taken for the whole. The
// last bytes of the buffer are kept for that mark, so it always fits.
struct log_line {
  static constexpr std::size_t capacity = platform::log_line_capacity;  // the bytes before the NUL
  // After a whole value a cut is told from a cut value by its space.
  static constexpr std::string_view text_cut_mark = " ...";
  static constexpr std::string_view value_cut_mark = "\"...";
  static constexpr std::size_t limit = capacity - 4;  // the longer mark
  static_assert(text_cut_mark.size() <= 4 && value_cut_mark.size() <= 4);
  char text[capacity + 1];
  std::size_t used = 0;
  bool cut = false;

  void put(std::string_view part) {
    if (cut) return;
    if (used + part.size() > limit) {
      end_with(text_cut_mark);
      return;
    }
    append(part);
  }

  // Text from outside (the batch, the environment, a directory name) goes
  // between double quotes, with every byte that is not printable ASCII and
  // every quote and backslash written as a backslash and three octal
  // digits. So no value can end the line or start another, close its
  // quotes early to pass its own words off as the line's next facts, or
  // make a receiver that takes only text (a journal, a terminal) treat the
  // line as binary or as commands; the escape is unambiguous and the
  // original bytes can be read back from it. A value that does not fit is
  // closed and marked "..." after its closing quote; an escape is never
  // split.
  void put_quoted(std::string_view part) {
    if (cut) return;
    if (used + 1 > limit) {
      end_with(text_cut_mark);
      return;
    }
    append("\"");
    for (char c : part) {
      char piece[5];
      const std::size_t size = escaped(c, piece);
      if (used + size + 1 > limit) {  // the closing quote must fit too
        end_with(value_cut_mark);
        return;
      }
      append(std::string_view(piece, size));
    }
    append("\"");
  }

  void put_number(std::uint64_t n) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    put(digits);
  }

  void end_with(std::string_view mark) {
    append(mark);
    cut = true;
  }

  void append(std::string_view part) {
    std::memcpy(text + used, part.data(), part.size());
    used += part.size();
  }

  void send(platform::log_level level) {
    text[used] = '\0';
    platform::log_for_operator(level, text);
  }

  static std::size_t escaped(char c, char (&piece)[5]) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && byte != '"' && byte != '\\') {
      piece[0] = c;
      return 1;
    }
    std::snprintf(piece, sizeof piece, "\\%03o", byte);
    return 4;
  }
};

// The sending system and user, as UUCP's execution daemon names them, for
// the operator to tell one site's batches from another's.
void put_sender(log_line& line) {
  const char* system = platform::environment_value("UU_MACHINE");
  const char* user = platform::environment_value("UU_USER");
  if (system == nullptr && user == nullptr) return;
  line.put("; from");
  if (system != nullptr) {
    line.put(" system ");
    line.put_quoted(system);
  }
  if (user != nullptr) {
    line.put(system != nullptr ? ", user " : " user ");
    line.put_quoted(user);
  }
}

void put_records(log_line& line, std::size_t records) {
  line.put_number(records);
  line.put(records == 1 ? " record" : " records");
}

// The broken-batch store works in the directory where the file went, or
// would have gone, so that is the one the line names.
void put_current_directory(log_line& line) {
  std::string directory;
  if (platform::current_directory(directory)) {
    line.put_quoted(directory);
  } else {
    line.put("a directory that could not be named");
  }
}

// Only an absolute name is given as the path: one relative to a working
// directory the operator cannot know would point at the wrong file. Both
// calls report a lack of memory as failure, so this path cannot throw.
void put_saved_path(log_line& line, const char* saved_name) {
  std::string directory;
  std::string path;
  if (platform::current_directory(directory) && platform::full_path(directory, saved_name, path)) {
    line.put_quoted(path);
  } else {
    line.put_quoted(saved_name);
    line.put(" in a directory that could not be named");
  }
}

}  // namespace

void say(std::string_view text) { platform::write_standard_error(text.data(), text.size()); }

run_tally& tally() { return the_tally; }

void log_clean_run() {
  log_line line;
  line.put("batch delivered: ");
  put_records(line, the_tally.records_handed_over);
  line.put(", ");
  line.put_number(the_tally.bytes_handed_over);
  line.put(" bytes");
  put_sender(line);
  line.send(platform::log_level::info);
}

void describe_run(std::size_t in_hand, std::size_t first_open, std::uint64_t offset) {
  log_line held;
  if (in_hand != 0) {
    held.put("record ");
    held.put_number(in_hand);
    held.put("'s message is going into its mailer and is written on while the mailer takes it");
  }
  held.text[held.used] = '\0';
  log_line ended;
  put_records(ended, first_open - 1);
  ended.put(" delivered before it; the rest begins with record ");
  ended.put_number(first_open);
  ended.put(" at offset ");
  ended.put_number(offset);
  put_sender(ended);
  ended.text[ended.used] = '\0';
  platform::set_end_request_report(held.text, ended.text);
}

void describe_kept_file(const char* saved_name) {
  log_line ended;
  put_records(ended, the_tally.records_before_failure);
  ended.put(" delivered before it; rest saved in ");
  put_saved_path(ended, saved_name);
  ended.put(", but postmaster was not told");
  put_sender(ended);
  ended.text[ended.used] = '\0';
  platform::set_end_request_report(nullptr, ended.text);
}

void note_end_request_wait(std::size_t record, bool whole, bool stalled,
                           unsigned grace_milliseconds) {
  log_line line;
  if (whole) {
    line.put("record ");
    line.put_number(record);
    line.put("'s message went in whole after the end request");
  } else if (stalled) {
    line.put("mailer for record ");
    line.put_number(record);
    line.put(" took nothing for ");
    line.put_number(grace_milliseconds / 1000);
    line.put(" seconds after the end request and was killed");
  } else {
    line.put("mailer for record ");
    line.put_number(record);
    line.put(" stopped reading after the end request and was killed");
  }
  line.send(platform::log_level::warning);
}

void note_postmaster_still_running(unsigned milliseconds) {
  log_line line;
  line.put("postmaster's mailer was still running ");
  line.put_number(milliseconds / 1000);
  line.put(" seconds after it had the notice; whether it took it is not known");
  line.send(platform::log_level::warning);
}

const char* postmaster_failure(const platform::child_end& end) {
  using kind = platform::child_end::kind;
  static char text[80];
  switch (end.how) {
    case kind::exited:
      std::snprintf(text, sizeof text, "postmaster's mailer exited with status %lu",
                    static_cast<unsigned long>(end.code));
      break;
    case kind::signalled:
      std::snprintf(text, sizeof text, "postmaster's mailer ended by signal %lu",
                    static_cast<unsigned long>(end.code));
      break;
    case kind::unknown:
      std::snprintf(text, sizeof text, "postmaster's mailer ended in an unknown way");
      break;
  }
  return text;
}

// The short facts come first and the values of any length last, so a
// receiver that cuts long lines loses the sender before the saved file's
// path and never the status.
void log_failed_run(const char* reason, const char* saved_name, const char* trouble, int status) {
  log_line line;
  line.put("batch failed: ");
  line.put(reason);
  line.put("; ");
  put_records(line, the_tally.records_before_failure);
  line.put(" delivered before it; status ");
  line.put_number(static_cast<std::uint64_t>(status));
  if (saved_name != nullptr) {
    line.put("; rest saved in ");
    put_saved_path(line, saved_name);
    if (trouble != nullptr) {
      line.put(", but ");
      line.put(trouble);
    }
  } else {
    line.put("; nothing saved in ");
    put_current_directory(line);
    if (trouble != nullptr) {
      line.put(": ");
      line.put(trouble);
    }
  }
  put_sender(line);
  line.send(platform::log_level::warning);
}

bool mailer_succeeded(const platform::child_end& end) {
  return end.how == platform::child_end::kind::exited && end.code == 0;
}

void note_failed_mailer(std::size_t record, const platform::child_end& end) {
  using kind = platform::child_end::kind;
  if (mailer_succeeded(end)) return;
  log_line line;
  line.put("mailer for record ");
  line.put_number(record);
  switch (end.how) {
    case kind::exited:
      line.put(" exited with status ");
      line.put_number(end.code);
      break;
    case kind::signalled:
      line.put(" ended by signal ");
      line.put_number(end.code);
      break;
    case kind::unknown:
      line.put(" ended in an unknown way");
      break;
  }
  line.send(platform::log_level::warning);
}

}  // namespace dovrin

#include "platform/win32/command_line.h"

namespace dovrin::platform::win32 {

namespace {

bool needs_quotes(std::string_view word) {
  return word.empty() || word.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

bool is_control(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte < 32 || byte == 127;
}

}  // namespace

void append_argument(std::string& line, std::string_view word) {
  if (!line.empty()) line += ' ';
  if (!needs_quotes(word)) {
    line += word;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for half of
    // what the split gives back, and one more makes the quote a plain one.
    if (c == '"') {
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Before the closing quote too.
  line.append(2 * backslashes, '\\');
  line += '"';
}

bool append_program_name(std::string& line, std::string_view name) {
  if (name.find('"') != std::string_view::npos) return false;
  if (!line.empty()) line += ' ';
  if (needs_quotes(name)) {
    line += '"';
    line += name;
    line += '"';
  } else {
    line += name;
  }
  return true;
}

bool program_command_line(const char* const* argv, std::string& line) {
  line.clear();
  if (argv == nullptr || argv[0] == nullptr) return false;
  if (!append_program_name(line, argv[0])) return false;
  for (const char* const* word = argv + 1; *word != nullptr; ++word) append_argument(line, *word);
  return true;
}

bool cmd_takes_verbatim(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (is_control(c)) return false;
  }
  return word.find_first_of(" %^&|<>()\",;=") == std::string_view::npos;
}

bool command_file_line(std::string_view interpreter, std::string_view script,
                       const char* const* argv, std::string& line) {
  line.clear();
  if (argv == nullptr || argv[0] == nullptr) return false;
  // Inside quotes cmd still expands "%"; a quote would end the quoting.
  for (char c : script) {
    if (is_control(c)) return false;
  }
  if (script.empty() || script.find_first_of("%\"") != std::string_view::npos) return false;
  if (!append_program_name(line, interpreter)) return false;
  line += " /d /v:off /s /c \"\"";
  line += script;
  line += '"';
  for (const char* const* word = argv + 1; *word != nullptr; ++word) {
    // An address cmd would read otherwise (expand, redirect, split) could
    // make the command file do something else than deliver it: refused.
    if (!cmd_takes_verbatim(*word)) return false;
    line += ' ';
    line += *word;
  }
  line += '"';
  return true;
}

}  // namespace dovrin::platform::win32

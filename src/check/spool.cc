/*
 * Settles the spool's path from the environment or, when DOVRIN is unset there, from a defaults
 * file. `find_spool` reads that file whole and passes its text to `spool_from_defaults`, which
 * takes it line by line. A later DOVRIN line replaces an earlier one, as in a shell, while the
 * first refused line ends the reading. `spool` may then already hold an earlier line's value, so
 * it counts only when the result is true.
 */
#include "check/spool.h"

#include "check/text_out.h"
#include "platform/files.h"
#include "platform/process.h"

namespace dovrin::check {

namespace {

// A defaults file is a few lines; anything longer is not one.
constexpr std::size_t longest_defaults_file = 65536;

bool blank(char c) { return c == ' ' || c == '\t'; }

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool name_character(char c) { return letter(c) || (c >= '0' && c <= '9'); }

// What a shell takes as part of an unquoted word and leaves as it is.
bool plain_word_character(char c) {
  if (name_character(c)) return true;
  // The view leaves out the literal's ending NUL; looping over the bare literal would let a NUL
  // byte pass as plain.
  for (char p : std::string_view("/.+,:@%=-")) {
    if (c == p) return true;
  }
  return false;
}

// After the value: nothing, or blanks and then nothing or a comment.
bool nothing_but_a_comment(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && blank(rest[i])) ++i;
  // A shell starts a comment only after a blank: `/a #b` passes, while in `/a#b` the `#` belongs
  // to the word, so it is refused.
  return i == rest.size() || (i > 0 && rest[i] == '#');
}

std::string_view skip_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

bool spool_from_defaults(std::string_view text, std::string_view file, std::string& spool,
                         std::string& complaint) {
  bool found = false;
  std::size_t number = 0;
  auto refuse = [&](const char* why) {
    complaint = escaped(file) + ", line " + std::to_string(number) + ": " + why +
                "; set DOVRIN in the environment instead";
    return false;
  };
  // `start` may equal the size: "A=1\n" gives an empty second line at 4, then `start` becomes 5
  // and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    ++number;

    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest[0] == '#') continue;
    // The blank must follow at once, so a name such as `exported` is not cut.
    if (rest.substr(0, 6) == "export" && rest.size() > 6 && blank(rest[6])) {
      rest = skip_blanks(rest.substr(6));
    }
    std::size_t n = 0;
    while (n < rest.size() && (n == 0 ? letter(rest[n]) : name_character(rest[n]))) ++n;
    // The size test comes before `rest[n]` is read. `DOVRIN =/a` fails here too, since a shell
    // takes a name before a blank as a command.
    if (n == 0 || n == rest.size() || rest[n] != '=') {
      return refuse("not a plain assignment, which a shell might read otherwise");
    }
    if (rest.substr(0, n) != "DOVRIN") {
      // Searches the whole line, so `A=1 DOVRIN=/b` is refused instead of being skipped as an
      // assignment to A.
      if (line.find("DOVRIN") != std::string_view::npos) {
        return refuse("DOVRIN appears in another assignment");
      }
      continue;
    }
    const std::string_view value_text = rest.substr(n + 1);
    std::string_view value;
    std::size_t used = 0;
    if (!value_text.empty() && (value_text[0] == '\'' || value_text[0] == '"')) {
      // For `'/a b'` the closing quote is at 5: the value is the 4 characters between, and `used`
      // becomes 6.
      const std::size_t close = value_text.find(value_text[0], 1);
      if (close == std::string_view::npos) return refuse("a quote is not closed");
      value = value_text.substr(1, close - 1);
      // Only double quotes need this test, since a shell expands nothing between single ones.
      if (value_text[0] == '"' && value.find_first_of("$`\\") != std::string_view::npos) {
        return refuse("the value holds something a shell would expand");
      }
      used = close + 1;
    } else {
      while (used < value_text.size() && plain_word_character(value_text[used])) ++used;
      value = value_text.substr(0, used);
    }
    // Also catches an unquoted value that stopped early, as `/a$b` does at the `$`, and text
    // joined to a closing quote.
    if (!nothing_but_a_comment(value_text.substr(used))) {
      return refuse("the value is not one plain word");
    }
    if (value.empty()) return refuse("DOVRIN is set to nothing");
    spool.assign(value.data(), value.size());
    found = true;
  }
  if (!found) complaint = escaped(file) + " names no spool (it has no DOVRIN= line)";
  return found;
}

bool find_spool(const char* defaults_file, std::string& spool, std::string& complaint) {
  if (const char* value = platform::environment_value("DOVRIN")) {
    if (*value == '\0') {
      complaint = "DOVRIN is set, but to nothing";
      return false;
    }
    spool = value;
    return true;
  }
  platform::handle file;
  if (!platform::open_for_reading(defaults_file, false, file)) {
    complaint = "DOVRIN is not set, and " + escaped(defaults_file) + " cannot be read";
    return false;
  }
  std::string text;
  char piece[4096];
  for (;;) {
    const long got = platform::read_file(file, piece, sizeof piece);
    if (got < 0) {
      complaint = "reading " + escaped(defaults_file) + " failed";
      return false;
    }
    if (got == 0) break;
    text.append(piece, static_cast<std::size_t>(got));
    // Tested after each piece, so the text held never passes the limit by more than one piece.
    if (text.size() > longest_defaults_file) {
      complaint = escaped(defaults_file) + " is too long to be a defaults file";
      return false;
    }
  }
  return spool_from_defaults(text, defaults_file, spool, complaint);
}

}  // namespace dovrin::check

/*
 * Settles the spool directory in order of precedence: the environment, then the defaults file,
 * then the built-in path. The file is read whole into memory with a bound on its size, then parsed
 * line by line by a function that touches no file itself. Parsing stops at the first line it
 * refuses, and the complaint carries the file's name and mostly a line number too. A false result
 * means `place` must not be used, as it may already hold what an earlier line named.
 */
#include "check/spool.h"

#include "check/installed.h"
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
bool plain_path_character(char c) {
  // The characters of a setting's name are all plain in a path too; the list below adds only
  // punctuation.
  if (name_character(c)) return true;
  for (char p : std::string_view("/._+,:@%=-")) {
    if (c == p) return true;
  }
  return false;
}

std::string_view skip_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  return text.substr(i);
}

// The complaints, word for word those of the wrapper's reader.
constexpr std::string_view not_a_setting =
    "not a setting: only DOVRIN=/path and comments belong in this file, which is read, not run";
constexpr std::string_view not_known =
    " is not a setting dovrin knows: the one setting is DOVRIN, as DOVRIN=/var/spool/dovrin";
constexpr std::string_view spaced =
    "a blank stands beside the = of the setting: write it with none, as DOVRIN=/var/spool/dovrin";
constexpr std::string_view carriage_return =
    "it holds a carriage return, as a file saved with DOS line ends does: remove it";
constexpr std::string_view not_closed = "a quote is not closed";
constexpr std::string_view expanded =
    "the value holds $, ` or \\, which a shell would expand: put the path in single quotes";
constexpr std::string_view special =
    "the value holds a character a shell would take specially: put the path in single quotes";
constexpr std::string_view follows =
    "something follows the value: only a comment may, after a blank";
constexpr std::string_view empty =
    "DOVRIN is empty: it must name the spool directory, as DOVRIN=/var/spool/dovrin";
constexpr std::string_view relative =
    "DOVRIN is not an absolute path: it must begin with /, as DOVRIN=/var/spool/dovrin";

std::string cannot_be_read(std::string_view file) { return escaped(file) + " cannot be read"; }

}  // namespace

bool spool_from_defaults(std::string_view text, std::string_view file,
                         std::string_view default_spool, spool_place& place,
                         std::string& complaint) {
  place = spool_place{std::string(default_spool), spool_origin::no_line, 0};
  if (text.size() > longest_defaults_file) {
    complaint = escaped(file) + " is longer than 65536 bytes: it is not a defaults file";
    return false;
  }
  // A shell's read drops a NUL unseen, so the wrapper would read such a
  // file otherwise: it is no text file, and refused whole.
  if (text.find('\0') != std::string_view::npos) {
    complaint = escaped(file) + " holds a NUL byte: it is not a text file";
    return false;
  }
  std::size_t number = 0;
  // Gives false itself, so a caller can set the complaint and leave in one return statement. It
  // reads `number` by reference and so names the line being parsed.
  auto refuse = [&](std::string_view why) {
    complaint = escaped(file) + ", line " + std::to_string(number) + ": ";
    complaint += why;
    return false;
  };
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(start, lf - start);
    // A last line without a newline has `lf` at the size, so `start` passes the end and the loop
    // is over. A text that ends in a newline gives no extra empty line.
    start = lf + 1;
    // Counted before blank lines and comments are passed over, so the number matches what an
    // editor shows.
    ++number;

    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest[0] == '#') continue;
    // Comes after the comment test: a carriage return inside a comment does no harm, while a line
    // holding nothing else is refused here.
    if (rest.find('\r') != std::string_view::npos) return refuse(carriage_return);
    // Only a blank after the word makes it a prefix. In "export=/a" it is taken as the setting's
    // name and refused as unknown.
    if (rest.substr(0, 6) == "export" && rest.size() > 6 && blank(rest[6])) {
      rest = skip_blanks(rest.substr(6));
    }
    std::size_t n = 0;
    while (n < rest.size() && name_character(rest[n])) ++n;
    const std::string_view name = rest.substr(0, n);
    rest = rest.substr(n);
    // Digits may stand in a name but not begin it: "9A=/x" is no setting at all, rather than an
    // unknown one.
    if (name.empty() || !letter(name[0])) return refuse(not_a_setting);
    // Only noted here, because the name is judged first: "FOO = /x" is refused as an unknown
    // setting, "DOVRIN = /x" for its blanks.
    bool blank_beside = false;
    if (!rest.empty() && rest[0] == '=') {
      blank_beside = rest.size() > 1 && blank(rest[1]);
    } else if (!rest.empty() && blank(rest[0]) && skip_blanks(rest).substr(0, 1) == "=") {
      blank_beside = true;
    } else {
      return refuse(not_a_setting);
    }
    if (name != "DOVRIN") return refuse(std::string(name).append(not_known));
    if (blank_beside) return refuse(spaced);

    // `rest` begins with the = here: the other forms have all been refused above.
    const std::string_view value_text = rest.substr(1);
    std::string_view value;
    std::string_view after;
    if (!value_text.empty() && (value_text[0] == '\'' || value_text[0] == '"')) {
      // The search starts at 1 to pass the opening quote, and only the same kind of quote closes.
      // For '/a' the close is at 3, so the value is the 2 characters from 1.
      const std::size_t close = value_text.find(value_text[0], 1);
      if (close == std::string_view::npos) return refuse(not_closed);
      value = value_text.substr(1, close - 1);
      after = value_text.substr(close + 1);
      // Single quotes keep these characters as they are in a shell, so only a value in double
      // quotes is tested.
      if (value_text[0] == '"' && value.find_first_of("$`\\") != std::string_view::npos) {
        return refuse(expanded);
      }
    } else {
      std::size_t used = 0;
      while (used < value_text.size() && plain_path_character(value_text[used])) ++used;
      value = value_text.substr(0, used);
      after = value_text.substr(used);
      // The value must stop at a blank or at the line's end. In /srv/a;b it stops at the
      // semicolon, and the line is refused instead of being cut to /srv/a.
      if (!after.empty() && !blank(after[0])) return refuse(special);
    }
    // A shell ends a word at a blank only: a # glued to the value is part
    // of it, not a comment.
    if (!after.empty()) {
      const std::string_view comment = skip_blanks(after);
      // Trailing blanks alone leave `comment` empty and are accepted.
      if (!blank(after[0]) || (!comment.empty() && comment[0] != '#')) return refuse(follows);
    }
    // Reached by "DOVRIN=" and by an empty pair of quotes; it also makes the look at the first
    // character below valid.
    if (value.empty()) return refuse(empty);
    if (value[0] != '/') return refuse(relative);
    // "/srv/q//" has its last other character at 5 and becomes "/srv/q"; a value of slashes alone
    // becomes "/".
    const std::size_t last = value.find_last_not_of('/');
    place.spool = last == std::string_view::npos ? "/" : std::string(value.substr(0, last + 1));
    // No return here: the loop goes on, so a later setting replaces this one and a later bad line
    // still refuses the file.
    place.origin = spool_origin::file_line;
    place.line = number;
  }
  return true;
}

bool read_defaults_file(const char* file, std::string_view default_spool, spool_place& place,
                        std::string& complaint) {
  place = spool_place{std::string(default_spool), spool_origin::no_file, 0};
  platform::entry_facts facts;
  // Only an entry known to be missing means the default. If the look-up itself fails, the open
  // below decides, and its failure is a complaint.
  if (platform::look_up_entry(file, facts) && facts.kind == platform::entry_kind::missing) {
    return true;
  }
  // Followed when it is a link, as the shell follows it; a directory or a
  // dangling link cannot be read, the same as a file we may not read.
  platform::handle opened;
  if (!platform::open_for_reading(file, false, opened)) {
    complaint = cannot_be_read(file);
    return false;
  }
  std::string text;
  char piece[4096];
  for (;;) {
    const long got = platform::read_file(opened, piece, sizeof piece);
    if (got < 0) {
      complaint = cannot_be_read(file);
      return false;
    }
    if (got == 0) break;
    text.append(piece, static_cast<std::size_t>(got));
    // Enough to tell it is too long, without reading more.
    if (text.size() > longest_defaults_file) break;
  }
  // At most 65536 + 4096 bytes have been gathered, and a text over the limit is refused by size
  // before parsing, so a file cut short above is never taken for a whole one.
  return spool_from_defaults(text, file, default_spool, place, complaint);
}

bool find_spool(const char* defaults_file, std::string& spool, std::string& complaint) {
  // A value here wins without the defaults file being opened, so a bad file does no harm then. Set
  // but empty is an error, not a reason to fall back.
  if (const char* value = platform::environment_value("DOVRIN")) {
    if (*value == '\0') {
      complaint = "DOVRIN is set, but to nothing";
      return false;
    }
    spool = value;
    return true;
  }
  spool_place place;
  // `spool` is assigned only after success, so a refused file leaves the caller's string as it
  // was.
  if (!read_defaults_file(defaults_file, installed::default_spool, place, complaint)) return false;
  spool = place.spool;
  return true;
}

}  // namespace dovrin::check

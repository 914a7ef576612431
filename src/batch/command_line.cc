/*
 * Turns the words after the program's name into one batch_options, the first word choosing the
 * mode. read_command_line handles help, version, listing and queueing itself and passes what
 * follows --flush to read_flush, which checks values through read_size and plain_grade. The first
 * fault found ends the reading with false and a complaint; options may then be partly filled, so
 * they count only after true. Neighbours and addresses are copied as they stand, without a check
 * of their form.
 */
#include "batch/command_line.h"

#include <string_view>

namespace dovrin::batch {

namespace {

// Decimal digits only, from 1 on, and no more than a batch could ever be.
bool read_size(std::string_view text, std::size_t& size) {
  constexpr std::size_t largest = std::size_t{1} << 40;
  size = 0;
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<std::size_t>(c - '0');
    // Tested after each digit, so size is at most 2^40 before the next multiplication by ten and
    // cannot wrap in 64 bits. "99999999999999" is refused at its 13th digit, "0" only at the end.
    if (size > largest) return false;
  }
  return size > 0;
}

// uux takes a grade as one letter or digit.
bool plain_grade(std::string_view grade) {
  if (grade.size() != 1) return false;
  const char c = grade[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Options and neighbours may be mixed until a "--", after which each word is a neighbour. A
// repeated option keeps its last value. A lone "-" counts as an unknown option.
bool read_flush(int argc, char** argv, int at, batch_options& options, std::string& complaint) {
  bool operands_only = false;
  for (int i = at; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (operands_only || word.empty() || word[0] != '-') {
      options.flush.neighbours.emplace_back(word);
      continue;
    }
    if (word == "--") {
      operands_only = true;
      continue;
    }
    // "--max-size=N" as well as "--max-size N".
    std::string_view name = word;
    std::string_view value;
    bool has_value = false;
    // Split at the first equals sign, so "--uux=a=b" gives the value "a=b". "--grade=" has an
    // empty value, which is refused rather than filled from the next word.
    if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      has_value = true;
    }
    if (name != "--max-size" && name != "--grade" && name != "--uux") {
      complaint = "unknown option " + std::string(word) + " for --flush";
      return false;
    }
    if (!has_value) {
      if (i + 1 == argc) {
        complaint = std::string(name) + " wants a value";
        return false;
      }
      // The next word is the value whatever it looks like: in "--grade --uux" the grade is "--uux"
      // and is refused. Advancing i keeps it from being read again.
      value = argv[++i];
    }
    if (name == "--max-size") {
      if (!read_size(value, options.flush.max_size)) {
        complaint =
            "--max-size wants a number of bytes from 1 on, not \"" + std::string(value) + "\"";
        return false;
      }
    } else if (name == "--grade") {
      if (!plain_grade(value)) {
        complaint = "--grade wants one letter or digit, not \"" + std::string(value) + "\"";
        return false;
      }
      options.flush.grade = std::string(value);
    } else {
      if (value.empty()) {
        complaint = "--uux wants a program";
        return false;
      }
      options.flush.uux = std::string(value);
    }
  }
  return true;
}

}  // namespace

bool read_command_line(int argc, char** argv, batch_options& options, std::string& complaint) {
  options = batch_options{};
  if (argc < 2) {
    complaint = "no neighbour and no address given";
    return false;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    options.what = mode::help;
    // The comma expression, reached only when more words follow, sets the complaint and yields
    // false.
    return argc == 2 || (complaint = "--help takes nothing more", false);
  }
  if (first == "--version" || first == "-V") {
    options.what = mode::version;
    return argc == 2 || (complaint = "--version takes nothing more", false);
  }
  if (first == "--flush") {
    options.what = mode::flush;
    return read_flush(argc, argv, 2, options, complaint);
  }
  if (first == "--list") {
    options.what = mode::list;
    for (int i = 2; i < argc; ++i) options.neighbours.emplace_back(argv[i]);
    if (options.neighbours.size() > 1) {
      complaint = "--list takes at most one neighbour";
      return false;
    }
    return true;
  }
  // Only an unknown word with two dashes is refused below; "-x" goes on as the neighbour. After a
  // "--" even a name with two leading dashes is taken.
  int at = 1;
  if (first == "--") {
    at = 2;
  } else if (first.substr(0, 2) == "--") {
    complaint = "unknown option " + std::string(first);
    return false;
  }
  if (at >= argc) {
    complaint = "no neighbour given";
    return false;
  }
  options.what = mode::queue;
  options.neighbour = argv[at];
  for (int i = at + 1; i < argc; ++i) options.addresses.emplace_back(argv[i]);
  return true;
}

// The default given for --max-size repeats the 1 << 20 in flush_options, so the two must change
// together.
const char* usage_text() {
  return "Usage: dovrin-batch NEIGHBOUR ADDRESS... < message\n"
         "       dovrin-batch --flush [--max-size BYTES] [--grade G] [--uux PROGRAM] "
         "[NEIGHBOUR...]\n"
         "       dovrin-batch --list [NEIGHBOUR]\n"
         "Queue a message for a UUCP neighbour that runs dovrin, send the queued records to it\n"
         "in batches through uux, or list what is queued.\n"
         "\n"
         "  --flush            hand every queued record (of each NEIGHBOUR, or of all) to\n"
         "                     uux -r -p NEIGHBOUR!dovrin, in batches, in the order queued\n"
         "  --max-size BYTES   the largest batch (default 1048576); a larger record goes alone\n"
         "  --grade G          the uux grade (uux -g G)\n"
         "  --uux PROGRAM      the uux to run, instead of uux along PATH\n"
         "  --list             each queued record and a total per neighbour\n"
         "  -h, --help         this text\n"
         "  -V, --version      the version\n"
         "\n"
         "Exit status: 0 done; 64 a usage error; 65 a message that can never be carried\n"
         "(the MTA bounces it); 75 anything that may pass later (the MTA keeps the message,\n"
         "a flush keeps the records).\n";
}

}  // namespace dovrin::batch

#include "check/command_line.h"

#include <string_view>

namespace dovrin::check {

namespace {

enum class option_name {
  verbose,
  from_record,
  record,
  show,
  list,
  json,
  requeue,
  all,
  force,
  wrapper,
  help,
  version
};

struct option_spelling {
  std::string_view long_name;
  char short_name;  // 0: none
  bool takes_value;
  option_name name;
};

constexpr option_spelling spellings[] = {
    {"verbose", 'v', false, option_name::verbose},
    {"from-record", 0, true, option_name::from_record},
    {"record", 0, true, option_name::record},
    {"show", 0, false, option_name::show},
    {"list", 0, false, option_name::list},
    {"json", 0, false, option_name::json},
    {"requeue", 0, false, option_name::requeue},
    {"all", 0, false, option_name::all},
    {"force", 0, false, option_name::force},
    {"wrapper", 0, true, option_name::wrapper},
    {"help", 'h', false, option_name::help},
    {"version", 'V', false, option_name::version},
};

// Decimal digits only, from 1 on: no sign, no blank, nothing after.
bool read_record_number(std::string_view text, std::size_t& n) {
  n = 0;
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (n > (static_cast<std::size_t>(-1) - digit) / 10) return false;
    n = n * 10 + digit;
  }
  return n > 0;
}

// The spelling a long option's word names: exactly, or by a start that
// fits one name alone. Null, with the complaint, otherwise.
const option_spelling* long_option(std::string_view word, std::string& complaint) {
  const option_spelling* found = nullptr;
  for (const option_spelling& s : spellings) {
    if (s.long_name == word) return &s;
    if (s.long_name.substr(0, word.size()) == word) {
      if (found != nullptr) {
        complaint = "option --" + std::string(word) + " is ambiguous";
        return nullptr;
      }
      found = &s;
    }
  }
  if (found == nullptr) complaint = "unknown option --" + std::string(word);
  return found;
}

const option_spelling* short_option(char c, std::string& complaint) {
  for (const option_spelling& s : spellings) {
    if (s.short_name == c) return &s;
  }
  complaint = std::string("unknown option -") + c;
  return nullptr;
}

class reader {
 public:
  reader(command_options& options, std::string& complaint)
      : options_(options), complaint_(complaint) {}

  bool take(const option_spelling& s, const std::string* value) {
    switch (s.name) {
      case option_name::verbose:
        options_.verbose = true;
        return true;
      case option_name::from_record:
        return set_mode(mode::from_record) && record_number("--from-record", *value);
      case option_name::record:
        return set_mode(mode::record) && record_number("--record", *value);
      case option_name::show:
        return set_mode(mode::show);
      case option_name::list:
        return set_mode(mode::list);
      case option_name::json:
        options_.json = true;
        return true;
      case option_name::requeue:
        return set_mode(mode::requeue);
      case option_name::all:
        options_.all = true;
        return true;
      case option_name::force:
        options_.force = true;
        return true;
      case option_name::wrapper:
        options_.wrapper = *value;
        wrapper_given_ = true;
        if (options_.wrapper.empty()) return refuse("--wrapper wants the path of a program");
        return true;
      case option_name::help:
        help_ = true;
        return true;
      case option_name::version:
        version_ = true;
        return true;
    }
    return false;
  }

  // What no single option can tell: the operands and the options that go
  // with one mode only.
  bool finish() {
    if (help_ || version_) {
      options_.what = help_ ? mode::help : mode::version;
      return true;
    }
    const bool requeue = options_.what == mode::requeue;
    if ((options_.force || wrapper_given_ || options_.all) && !requeue) {
      return refuse("--force, --all and --wrapper go with --requeue only");
    }
    if (options_.json && options_.what != mode::list) return refuse("--json goes with --list only");
    if (options_.verbose && options_.what != mode::report) {
      return refuse("-v goes with checking only");
    }
    const std::size_t operands = options_.operands.size();
    switch (options_.what) {
      case mode::from_record:
        if (operands > 1) return refuse("--from-record cuts one batch at a time");
        break;
      case mode::record:
        if (operands > 1) return refuse("--record takes one record of one batch");
        break;
      case mode::show:
        if (operands < 1 || operands > 2) return refuse("--show takes a file and a record number");
        if (operands == 2 && !read_record_number(options_.operands[1], options_.record)) {
          return refuse("--show wants a record number from 1 on, not \"" + options_.operands[1] +
                        "\"");
        }
        if (operands == 1) options_.record = 1;
        break;
      case mode::list:
        if (operands > 1) return refuse("--list takes one directory");
        break;
      case mode::requeue:
        if (options_.all && operands > 0) return refuse("--requeue takes files or --all, not both");
        if (!options_.all && operands == 0) return refuse("--requeue wants a file, or --all");
        break;
      case mode::report:
      case mode::help:
      case mode::version:
        break;
    }
    return true;
  }

  bool refuse(const std::string& why) {
    complaint_ = why;
    return false;
  }

 private:
  bool set_mode(mode wanted) {
    if (options_.what != mode::report && options_.what != wanted) {
      return refuse("--from-record, --record, --show, --list and --requeue go one at a time");
    }
    options_.what = wanted;
    return true;
  }
  bool record_number(const char* option, const std::string& value) {
    if (read_record_number(value, options_.record)) return true;
    return refuse(std::string(option) + " wants a record number from 1 on, not \"" + value + "\"");
  }

  command_options& options_;
  std::string& complaint_;
  bool help_ = false;
  bool version_ = false;
  bool wrapper_given_ = false;
};

}  // namespace

bool read_command_line(int argc, char** argv, command_options& options, std::string& complaint) {
  options = command_options{};
  complaint.clear();
  reader r(options, complaint);
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (options_ended || word == "-" || word.empty() || word[0] != '-') {
      options.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      const std::string_view name = std::string_view(word).substr(
          2, equals == std::string::npos ? std::string::npos : equals - 2);
      const option_spelling* s = long_option(name, complaint);
      if (s == nullptr) return false;
      std::string value;
      if (equals != std::string::npos) {
        if (!s->takes_value) return r.refuse("--" + std::string(s->long_name) + " takes no value");
        value = word.substr(equals + 1);
      } else if (s->takes_value) {
        if (i + 1 == argc) {
          return r.refuse(s->name == option_name::wrapper
                              ? "--wrapper wants the path of a program"
                              : "--" + std::string(s->long_name) + " wants a record number");
        }
        value = argv[++i];
      }
      if (!r.take(*s, &value)) return false;
      continue;
    }
    // Short options, any number of them in one word.
    for (std::size_t k = 1; k < word.size(); ++k) {
      const option_spelling* s = short_option(word[k], complaint);
      if (s == nullptr || !r.take(*s, nullptr)) return false;
    }
  }
  return r.finish();
}

const char* usage_text() {
  return "Usage: dovrin-check [-v] [FILE...]\n"
         "       dovrin-check --from-record N [FILE]\n"
         "       dovrin-check --record N [FILE]\n"
         "       dovrin-check --show FILE [RECORD]\n"
         "       dovrin-check --list [--json] [DIRECTORY]\n"
         "       dovrin-check --requeue [--force] [--wrapper PROGRAM] FILE... | --all\n"
         "Check UUCP mail batches and saved broken batches as dovrin reads them, delivering\n"
         "nothing. Without FILE, or with -, standard input is read.\n"
         "\n"
         "  -v, --verbose        one line per good record: number, offset, length, addresses,\n"
         "                       checksum\n"
         "      --from-record N  write the batch from record N on to standard output\n"
         "      --record N       write record N alone to standard output, as a batch\n"
         "      --show           a record's header line and its message's header fields\n"
         "      --list           list the saved batches in DIRECTORY (default: the spool's\n"
         "                       Errors), with the addresses, From and Subject of each\n"
         "      --json           --list as one JSON object per saved batch\n"
         "      --requeue        check each FILE, feed it to the wrapper as the spool's owner,\n"
         "                       and remove it once it is delivered or saved anew\n"
         "      --all            requeue every saved batch of the spool's Errors\n"
         "      --force          requeue a file though it still has a fault\n"
         "      --wrapper PROGRAM  what --requeue feeds, instead of the installed wrapper\n"
         "  -h, --help           this text\n"
         "  -V, --version        the version\n"
         "\n"
         "Offsets and lengths count the bytes as dovrin reads them: carriage returns removed,\n"
         "nothing from a byte 26 on.\n"
         "Exit status: 0 all good, 1 a fault was found, 2 a usage error or something could not\n"
         "be read or done.\n";
}

}  // namespace dovrin::check

#include "check/command_line.h"

// getopt_long is the C library's, on every system built for.
#include <getopt.h>

namespace dovrin::check {

namespace {

enum long_only : int {
  option_from_record = 256,
  option_list,
  option_requeue,
  option_force,
  option_wrapper
};

constexpr option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"from-record", required_argument, nullptr, option_from_record},
    {"list", no_argument, nullptr, option_list},
    {"requeue", no_argument, nullptr, option_requeue},
    {"force", no_argument, nullptr, option_force},
    {"wrapper", required_argument, nullptr, option_wrapper},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Decimal digits only, from 1 on: no sign, no blank, nothing after.
bool read_record_number(const char* text, std::size_t& n) {
  n = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(*c - '0');
    if (n > (static_cast<std::size_t>(-1) - digit) / 10) return false;
    n = n * 10 + digit;
  }
  return n > 0;
}

bool set_mode(command_options& options, mode wanted, std::string& complaint) {
  if (options.what != mode::report && options.what != wanted) {
    complaint = "--from-record, --list and --requeue go one at a time";
    return false;
  }
  options.what = wanted;
  return true;
}

}  // namespace

bool read_command_line(int argc, char** argv, command_options& options, std::string& complaint) {
  options = command_options{};
  bool help = false;
  bool version = false;
  bool wrapper_given = false;
  opterr = 0;  // the complaints are ours
  optind = 0;  // from the start, whatever an earlier reading left
  for (;;) {
    const int c = getopt_long(argc, argv, ":vhV", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'v':
        options.verbose = true;
        break;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case option_from_record:
        if (!set_mode(options, mode::from_record, complaint)) return false;
        if (!read_record_number(optarg, options.from_record)) {
          complaint =
              std::string("--from-record wants a record number from 1 on, not \"") + optarg + "\"";
          return false;
        }
        break;
      case option_list:
        if (!set_mode(options, mode::list, complaint)) return false;
        break;
      case option_requeue:
        if (!set_mode(options, mode::requeue, complaint)) return false;
        break;
      case option_force:
        options.force = true;
        break;
      case option_wrapper:
        options.wrapper = optarg;
        wrapper_given = true;
        if (options.wrapper.empty()) {
          complaint = "--wrapper wants the path of a program";
          return false;
        }
        break;
      case ':':
        complaint = optopt == option_from_record ? "--from-record wants a record number"
                                                 : "--wrapper wants the path of a program";
        return false;
      default:
        if (optopt > 0 && optopt < 256) {
          complaint = std::string("unknown option -") + static_cast<char>(optopt);
        } else {
          complaint = std::string("unknown option ") + argv[optind - 1];
        }
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) options.operands.emplace_back(argv[i]);
  if (help || version) {
    options.what = help ? mode::help : mode::version;
    return true;
  }
  if ((options.force || wrapper_given) && options.what != mode::requeue) {
    complaint = "--force and --wrapper go with --requeue only";
    return false;
  }
  if (options.verbose && options.what != mode::report) {
    complaint = "-v goes with checking only";
    return false;
  }
  const std::size_t operands = options.operands.size();
  switch (options.what) {
    case mode::from_record:
      if (operands > 1) complaint = "--from-record cuts one batch at a time";
      break;
    case mode::list:
      if (operands > 1) complaint = "--list takes one directory";
      break;
    case mode::requeue:
      if (operands != 1) complaint = "--requeue takes exactly one file";
      break;
    case mode::report:
    case mode::help:
    case mode::version:
      break;
  }
  return complaint.empty();
}

const char* usage_text() {
  return "Usage: dovrin-check [-v] [FILE...]\n"
         "       dovrin-check --from-record N [FILE]\n"
         "       dovrin-check --list [DIRECTORY]\n"
         "       dovrin-check --requeue [--force] [--wrapper PROGRAM] FILE\n"
         "Check UUCP mail batches and saved broken batches as dovrin reads them, delivering\n"
         "nothing. Without FILE, or with -, standard input is read.\n"
         "\n"
         "  -v, --verbose        one line per good record: number, offset, length, addresses\n"
         "      --from-record N  write the batch from record N on to standard output\n"
         "      --list           list the saved batches in DIRECTORY (default: the spool's\n"
         "                       Errors)\n"
         "      --requeue        check FILE, feed it to the wrapper as the spool's owner, and\n"
         "                       remove it once it is delivered or saved anew\n"
         "      --force          requeue FILE though it still has a fault\n"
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

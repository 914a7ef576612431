// Running the real dovrin binary in a scratch directory, for process-level
// tests, with a recording stand-in for rmail.
//
// Owns: each scratch_dir removes its tree when destroyed. run_dovrin waits
// for dovrin itself (never for the mailers it left running) and kills it
// after the timeout, so a hanging run fails the test instead of the suite.
// Failure: problems of the harness itself throw std::runtime_error.
//
// The stand-in (recording_rmail) writes one directory per call below
// $RMAIL_RECORD_DIR, named by its process identifier, holding its argv,
// standard input, working directory, environment, inherited descriptors,
// SIGPIPE disposition and scheduling policy, and a "done" file last.
// Its behaviour follows the environment dovrin passes on unchanged:
//   RMAIL_READ_LIMIT=N     read at most N bytes, then exit
//   RMAIL_DELAY_MS=N       sleep before reading
//   RMAIL_WAIT_FOR=path    do not exit until that path exists
//   RMAIL_EXIT_STATUS=N    exit status
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dovrin::test {

// Paths of the programs under test, set by the build.
std::string dovrin_path();          // the program as installed, real pause
std::string dovrin_nopause_path();  // the same with the pause taking no time
std::string recording_rmail_path();

class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct run_options {
  std::string binary = dovrin_nopause_path();
  std::vector<std::string> args;                             // after argv[0]
  std::string input;                                         // the batch
  bool input_through_pipe = false;                           // else a regular file
  std::string input_path;                                    // use this file/dir as stdin instead
  std::vector<std::pair<std::string, std::string>> env;      // the whole environment
  std::string cwd;                                           // default: the scratch dir
  int umask = 022;
  unsigned long address_space_limit = 0;                     // bytes; 0 = none
  std::vector<int> closed_fds;                               // closed before dovrin starts
  std::vector<std::string> prefix;                           // e.g. setpriv ... before the binary
  int timeout_seconds = 60;
};

struct run_result {
  int status = -1;   // exit status, or -1 when ended by a signal
  int signal = 0;    // the signal that ended it, or 0
  bool timed_out = false;
  std::string error_output;  // what dovrin wrote to standard error
  std::string output;        // what it wrote to standard output (nothing, ever)
  double seconds = 0;
};

// Runs dovrin and waits for it. Under a wrapper (below) the timeout is ten
// times longer, and a run that ends with wrapper_error_status throws: that
// status is the wrapper's own report of a finding, never one of dovrin's.
run_result run_dovrin(const run_options& options);

// A checker to run dovrin under, from $DOVRIN_TEST_WRAPPER (words separated
// by spaces; the first found through PATH when it holds no "/"). Its words go
// after run_options.prefix and before the binary, so that a prefix that
// changes the user or plants files for dovrin's process identifier still
// starts the checker, and the checker sees dovrin itself, not the prefix.
// Empty when the variable is unset or empty.
std::vector<std::string> test_wrapper();
bool wrapper_active();
constexpr int wrapper_error_status = 99;

// True under a wrapper or when a sanitizer runtime is configured
// (ASAN_OPTIONS set): both change how much address space a run needs, so
// cases built on an address-space limit must skip.
bool memory_checker_active();

struct rmail_call {
  long pid = 0;
  unsigned long long start = 0;  // when the kernel made it, in clock ticks
  std::vector<std::string> argv;
  std::string input;
  std::string cwd;
  std::vector<std::string> environment;
  std::vector<int> fds;      // descriptors open at start, besides its own
  std::string sigpipe;       // "default", "ignored" or "blocked"
  std::string policy;        // "other", "idle", "batch", ...
  bool done = false;
};

// Calls in the order they were started (by start time, then by process
// identifier, allowing for identifiers that wrapped around).
// Waits up to `timeout_seconds` for `expected` finished calls first.
std::vector<rmail_call> recorded_calls(const std::string& record_dir, std::size_t expected = 0,
                                       int timeout_seconds = 20);

// A bin directory holding `rmail` (the recording stand-in) and a record
// directory, with the environment that points dovrin at them.
struct mail_setup {
  explicit mail_setup(const scratch_dir& scratch);
  std::string bin;
  std::string records;
  std::string base;  // DOVRIN: Errors goes below it
  std::vector<std::pair<std::string, std::string>> env() const;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, int mode = 0644);
std::vector<std::string> list_dir(const std::string& path);  // sorted, without . and ..

// The batch as dovrin's input stream yields it: no carriage return,
// nothing from the first byte 26 on.
std::string translated(const std::string& raw);

// A header line for a body: seven-digit length, checksum field, addresses.
std::string record(const std::string& addresses, const std::string& body,
                   const std::string& checksum = "abcd");

}  // namespace dovrin::test

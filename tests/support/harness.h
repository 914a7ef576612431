// Running the real dovrin in a scratch directory, with a recording stand-in
// for rmail: the one interface of the process tests, with a POSIX
// implementation (process_harness.cc) and a Win32 one, run under wine
// (tests/win32/win32_harness.cc). Each system's own extras are declared in
// its harness header, which includes this one.
//
// Owns: a scratch_dir removes its tree when destroyed, once every process a
// run left behind has ended. A run waits for dovrin itself and kills it
// after the timeout, so a hanging run fails the test instead of the suite.
// Failure: problems of the harness itself throw std::runtime_error; a field
// or call that only one system has fails on the other.
//
// The stand-in (recording_rmail) writes one directory per call below
// $RMAIL_RECORD_DIR, named by its process identifier, with a "done" file
// last; each system's harness header says what else it records and which
// switches in the environment (which dovrin passes on unchanged) change
// its behaviour. Both take RMAIL_READ_LIMIT=N (read at most N bytes, then
// end) and RMAIL_EXIT_STATUS=N.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The batch text every suite builds alike.
#include "support/batch_text.h"
// Bodies and saved files run to megabytes; every suite compares them
// through bytes_equal.
#include "support/bytes_equal.h"
// Lines, NUL-separated strings and words, split alike by every suite.
#include "support/text_split.h"

namespace dovrin::test {

// Environment entries in order, each name with its value.
using environment = std::vector<std::pair<std::string, std::string>>;

// Paths of the programs under test, in the system's own form, set by the
// build.
std::string dovrin_path();          // the program as installed, real pause
std::string dovrin_nopause_path();  // the same with the pause taking no time
std::string recording_rmail_path();

class scratch_dir {
 public:
  scratch_dir();  // below the system's directory for temporary files
  explicit scratch_dir(const std::string& parent);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  // `name` below it, with the system's separator.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

struct run_options {
  std::string binary = dovrin_nopause_path();
  std::string input;  // the batch, from a regular file unless said otherwise
  environment env;    // the whole environment
  std::string cwd;    // default: a directory of the run's own
  int timeout_seconds = 60;

  // POSIX only.
  std::vector<std::string> args;    // after argv[0]
  bool input_through_pipe = false;  // else a regular file
  bool test_feeds_input = false;    // through the pipe, by dovrin_run::feed
  std::string input_path;           // use this file/dir as stdin instead
  int umask = 022;
  unsigned long address_space_limit = 0;  // bytes; 0 = none
  unsigned long file_size_limit = 0;      // bytes; 0 = none
  std::vector<int> closed_fds;            // closed before dovrin starts
  std::vector<std::string> prefix;        // e.g. setpriv ... before the binary

  // Win32 only.
  std::string probe_handle_name;        // when set: an inheritable handle of the run's
                                        // own is made and its value put in this variable
  bool without_output_handles = false;  // standard output and error not given
};

struct run_result {
  // The exit status (on Win32 the whole 32-bit exit code), or -1 when
  // ended by a signal.
  long long status = -1;
  int signal = 0;  // the signal that ended it, or 0 (always 0 on Win32)
  bool timed_out = false;
  std::string error_output;  // what dovrin wrote to standard error
  std::string output;        // what it wrote to standard output (nothing, ever)
  double seconds = 0;
};

// Runs dovrin and waits for it.
run_result run_dovrin(const run_options& options);

// The same in steps, for a test that acts while dovrin runs. Started when
// constructed; a run never waited for is ended and collected.
class dovrin_run {
 public:
  explicit dovrin_run(const run_options& options);
  ~dovrin_run();
  dovrin_run(const dovrin_run&) = delete;
  dovrin_run& operator=(const dovrin_run&) = delete;

  long pid() const;
  bool running() const;
  // What dovrin has written to standard error so far.
  std::string error_output_so_far() const;
  // Waits for dovrin (once) and returns how it ended.
  run_result wait();

  // POSIX only.
  void send_signal(int signal_number) const;
  // With test_feeds_input: writes all of `bytes` to dovrin's standard
  // input; false when dovrin stopped reading. end_input closes it.
  bool feed(const std::string& bytes);
  void end_input();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

struct rmail_call {
  std::vector<std::string> argv;
  std::string input;
  std::string cwd;
  bool done = false;

  // POSIX only.
  long pid = 0;
  unsigned long long start = 0;  // when the kernel made it, in clock ticks
  std::vector<std::string> environment;
  std::vector<int> fds;                    // descriptors open at start, besides its own
  std::string sigpipe;                     // "default", "ignored" or "blocked"
  std::string sigxfsz;                     // the same for SIGXFSZ
  unsigned long long blocked_signals = 0;  // SigBlk of /proc/self/status
  unsigned long long ignored_signals = 0;  // SigIgn
  std::string policy;                      // "other", "idle", "batch", ...

  // Win32 only.
  std::string handles;  // which inherited handles were valid
  std::string program;  // which copy of the stand-in ran
};

// Calls in the order they were started. Waits up to `timeout_seconds` for
// `expected` finished calls first.
std::vector<rmail_call> recorded_calls(const std::string& record_dir, std::size_t expected = 0,
                                       int timeout_seconds = 20);

// Below a scratch directory: a bin directory holding `rmail` (the recording
// stand-in, unless `with_rmail` is false), a tools directory with the few
// system programs a stand-in script calls (and never an rmail), a record
// directory, a base directory for broken batches and an empty directory to
// run in, with the environment that points dovrin at them. Its PATH is bin
// and tools alone: no directory of the system's, where the machine's own
// rmail may be, is ever searched, so no run can hand mail to it.
struct mail_setup {
  explicit mail_setup(const scratch_dir& scratch, bool with_rmail = true);
  std::string bin;
  std::string tools;
  std::string records;
  std::string base;  // DOVRIN: Errors goes below it
  std::string work;  // the current directory of a run made by options()
  // The set-up's variables, each replaced by the one of the same name in
  // `more`, and the rest of `more` after them.
  environment env(const environment& more = {}) const;
  // A run of `input` with env(more), in `work`.
  run_options options(const std::string& input, const environment& more = {}) const;
  // The files below base's Errors directory, and the one saved file's text
  // (a harness error unless there is exactly one).
  std::vector<std::string> saved() const;
  std::string saved_file() const;
};

// The halves of mail_setup that differ: the stand-in put into `bin` as the
// system finds a program there (a link, a copy), the system programs a
// stand-in script needs put into `tools` (nothing on a system whose
// stand-ins need none), and a directory opened to a run as another user,
// where a system has such users and modes.
void install_recording_rmail(const std::string& bin);
void install_system_tools(const std::string& tools);
void let_every_user_write(const std::string& dir);

// The first directory of the PATH value `path` (split as the system splits
// it, a relative element taken from `start`, where the run starts) that
// holds an rmail, or "" when none does: a test that wants no rmail found
// proves it with this.
std::string rmail_along(const std::string& path, const std::string& start);

std::string read_file(const std::string& path);
// POSIX gives the file `mode`; Win32 has no such modes.
void write_file(const std::string& path, const std::string& data, int mode = 0644);
void make_dir(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // sorted, without . and ..

// --- The same on every system (harness_common.cc) -----------------------------

// Bytes as printable text: anything outside printable ASCII as \xNN.
std::string printable(const std::string& bytes);

// Standard error without dovrin's progress lines ("dovrin: ..."), which a
// test of another behaviour does not look at.
std::string without_progress(const std::string& text);

// The one entry of `dir` not in `besides`, or "" (with a test failure)
// when there is not exactly one.
std::string only_entry(const std::string& dir, const std::vector<std::string>& besides = {});

// Polls until `condition` holds or `seconds` are up: what is waited for is
// a file or a state, never a fixed delay.
bool wait_until(const std::function<bool()>& condition, int seconds);

// The environment `env` with each entry of `more` in the place of the one
// of the same name, and the rest of `more` after it.
environment with_entries(environment env, const environment& more);

}  // namespace dovrin::test

// Running the real dovrin binary in a scratch directory, for process-level
// tests, with a recording stand-in for rmail.
//
// Owns: each scratch_dir removes its tree when destroyed. run_dovrin waits
// for dovrin itself (never for the mailers it left running) and kills it
// after the timeout, so a hanging run fails the test instead of the suite.
// Failure: problems of the harness itself throw std::runtime_error.
//
// Mailers outlive dovrin, and a stand-in still running would write its
// record into a folder already removed (leaving part of it behind). So the
// test process takes in every process a run leaves behind (it is their
// "child subreaper"), and a scratch_dir, before removing its tree, waits
// for all of them to end; one still running after 20 s is killed and the
// test fails. How each of them ended is kept for the test to look at
// (collect_leftovers), which is how a test proves a mailer was killed.
//
// The stand-in (recording_rmail) writes one directory per call below
// $RMAIL_RECORD_DIR, named by its process identifier, holding its argv,
// standard input, working directory, environment, inherited descriptors,
// SIGPIPE and SIGXFSZ dispositions, the SigBlk and SigIgn lines of its
// /proc status, and scheduling policy, and a "done" file last.
// Its behaviour follows the environment dovrin passes on unchanged:
//   RMAIL_READ_LIMIT=N     read at most N bytes, then exit
//   RMAIL_DELAY_MS=N       sleep before reading
//   RMAIL_HOLD_AFTER=N     once N bytes are read (0: before reading), write
//                          "holding" (the count so far) into its directory
//                          and read no more until $RMAIL_RELEASE exists
//   RMAIL_WAIT_FOR=path    do not exit until that path exists
//   RMAIL_EXIT_STATUS=N    exit status
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The batch text every suite builds alike.
#include "support/batch_text.h"
// Bodies and saved files here run to megabytes; every suite compares them
// through bytes_equal.
#include "support/bytes_equal.h"

namespace dovrin::test {

// Paths of the programs under test, set by the build.
std::string dovrin_path();          // the program as installed, real pause
std::string dovrin_nopause_path();  // the same with the pause taking no time
std::string recording_rmail_path();

class scratch_dir {
 public:
  // `waits_for_leftovers` false only for the harness's own folders, which
  // no mailer writes into.
  explicit scratch_dir(bool waits_for_leftovers = true);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool waits_for_leftovers_;
};

struct run_options {
  std::string binary = dovrin_nopause_path();
  std::vector<std::string> args;                         // after argv[0]
  std::string input;                                     // the batch
  bool input_through_pipe = false;                       // else a regular file
  bool test_feeds_input = false;                         // through the pipe, by dovrin_run::feed
  std::string input_path;                                // use this file/dir as stdin instead
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  std::string cwd;                                       // default: the scratch dir
  int umask = 022;
  unsigned long address_space_limit = 0;  // bytes; 0 = none
  unsigned long file_size_limit = 0;      // bytes; 0 = none
  std::vector<int> closed_fds;            // closed before dovrin starts
  std::vector<std::string> prefix;        // e.g. setpriv ... before the binary
  int timeout_seconds = 60;
};

struct run_result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string error_output;  // what dovrin wrote to standard error
  std::string output;        // what it wrote to standard output (nothing, ever)
  double seconds = 0;
};

// Runs dovrin and waits for it. Under a wrapper (below) the timeout is ten
// times longer, and a run that ends with wrapper_error_status throws: that
// status is the wrapper's own report of a finding, never one of dovrin's.
// dovrin starts with SIGTERM, SIGHUP, SIGINT and SIGPIPE at their defaults
// and no signal blocked, whatever the test process has.
run_result run_dovrin(const run_options& options);

// The same in steps, for a test that acts while dovrin runs. Started when
// constructed; a run never waited for is killed and collected.
class dovrin_run {
 public:
  explicit dovrin_run(const run_options& options);
  ~dovrin_run();
  dovrin_run(const dovrin_run&) = delete;
  dovrin_run& operator=(const dovrin_run&) = delete;

  // dovrin's process identifier (a prefix that execs keeps it).
  long pid() const;
  void send_signal(int signal_number) const;
  // With test_feeds_input: writes all of `bytes` to dovrin's standard
  // input; false when dovrin stopped reading. end_input closes it.
  bool feed(const std::string& bytes);
  void end_input();
  // What dovrin has written to standard error so far.
  std::string error_output_so_far() const;
  // Waits for dovrin (once) and returns how it ended.
  run_result wait();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// How a process left behind by a run ended.
struct process_end {
  bool exited = false;             // else ended by a signal
  int code = 0;                    // the exit status, or the signal's number
  bool killed_by_harness = false;  // still running at the bound
};

// Waits until every process this test's runs left behind has ended (at most
// `timeout_seconds`; those still running then are killed) and returns how
// each that ended since the last scratch_dir was removed did, by process
// identifier. dovrin runs still being waited for are not touched.
std::map<long, process_end> collect_leftovers(int timeout_seconds = 20);

// The processes that `pid` started and that are still its children, from
// /proc (a process that came to it when its own parent ended included).
std::vector<long> children_of(long pid);

// The parent of process `pid`, or 0 when it is gone.
long parent_of(long pid);

// Waits, at most `seconds`, until process `pid` is blocked in a wait for
// one of its children, as the kernel shows it (/proc/PID/wchan, or the
// system call /proc/PID/syscall names): the state a check that nothing more
// happens meanwhile must see, rather than a pause of a guessed length.
// False when it is not seen in time (or the process is gone).
bool wait_until_waiting_for_child(long pid, int seconds);

// strace, for the cases that trace or inject into dovrin's system calls;
// empty when it is not installed.
std::string strace_program();

// Runs dovrin once with dovrin alone traced (no -f: a mailer's calls never
// count) for the system calls `syscalls` (strace's trace= list) and returns
// them, one line each, in order; with `with_paths` each descriptor shows
// what it is open on ("fsync(3</path>)"). A prefix of `options` runs under
// strace too, so a later run with the same prefix counts the same calls.
std::vector<std::string> traced_calls(run_options options, const std::string& syscalls,
                                      bool with_paths = false, run_result* result = nullptr);

// strace counts each system call from the exec on, the dynamic loader's
// calls included; this is the count its when= needs to hit lines[index].
int invocation_number(const std::vector<std::string>& lines, std::size_t index);

// A checker to run dovrin under, from $DOVRIN_TEST_WRAPPER (words separated
// by spaces; the first found through PATH when it holds no "/"). Its words go
// after run_options.prefix and before the binary, so that a prefix that
// changes the user or plants files for dovrin's process identifier still
// starts the checker, and the checker sees dovrin itself, not the prefix.
// Empty when the variable is unset or empty.
std::vector<std::string> test_wrapper();
bool wrapper_active();
constexpr int wrapper_error_status = 99;

// True when a memory checker is at work on dovrin: a wrapper (valgrind),
// or AddressSanitizer, built in or configured (ASAN_OPTIONS set). Each
// reserves address space of its own, so a case built on an address-space
// limit measured without one means nothing under it and must skip.
bool memory_is_checked();

struct rmail_call {
  long pid = 0;
  unsigned long long start = 0;  // when the kernel made it, in clock ticks
  std::vector<std::string> argv;
  std::string input;
  std::string cwd;
  std::vector<std::string> environment;
  std::vector<int> fds;                    // descriptors open at start, besides its own
  std::string sigpipe;                     // "default", "ignored" or "blocked"
  std::string sigxfsz;                     // the same for SIGXFSZ
  unsigned long long blocked_signals = 0;  // SigBlk of /proc/self/status
  unsigned long long ignored_signals = 0;  // SigIgn
  std::string policy;                      // "other", "idle", "batch", ...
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

// Bytes as printable text: anything outside printable ASCII as \xNN.
std::string printable(const std::string& bytes);

// Standard error without dovrin's pacing lines ("dovrin: ..."), which a
// test of another behaviour does not look at.
std::string without_progress(const std::string& text);

// The one entry of `dir` not in `besides`, or "" (with a test failure)
// when there is not exactly one.
std::string only_entry(const std::string& dir, const std::vector<std::string>& besides = {});

// Polls until `condition` holds or `seconds` are up: what is waited for is
// a file or a state, never a fixed delay.
bool wait_until(const std::function<bool()>& condition, int seconds);

}  // namespace dovrin::test

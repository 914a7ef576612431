// Running Windows programs from a Windows-side test under wine: scratch
// directories, dovrin.exe with an exact environment, and what the
// recording stand-in for rmail (recording_rmail.cc) wrote.
//
// wine gives a process it starts from Linux a PATH, TEMP and TMP of its
// own; a run here is started by CreateProcess with an explicit
// environment block, so dovrin sees exactly the variables a test names.
//
// Owns: a scratch_dir removes its tree when destroyed. A run puts dovrin in
// a job, so every mailer it starts is in it too; the run's end waits for
// the whole job (at most the timeout, then kills what is left), so no
// stand-in writes into a tree already removed.
// Failure: problems of the harness itself throw std::runtime_error.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dovrin::test {

// Paths of the programs under test, Windows form, set by the build.
std::string dovrin_path();          // as installed, the real pause
std::string dovrin_nopause_path();  // the pause taking no time
std::string recording_rmail_path();

class scratch_dir {
 public:
  scratch_dir();  // below the system's temporary directory
  explicit scratch_dir(const std::string& parent);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

using environment = std::vector<std::pair<std::string, std::string>>;

struct run_options {
  std::string binary = dovrin_nopause_path();
  std::string input;                    // the batch, from a file
  environment env;                      // the whole environment
  std::string cwd;                      // required
  std::string probe_handle_name;        // when set: an inheritable handle of the run's
                                        // own is made and its value put in this variable
  bool without_output_handles = false;  // standard output and error not given
  int timeout_seconds = 60;
};

struct run_result {
  unsigned long status = 0;
  bool timed_out = false;
  std::string error_output;
  std::string output;
};

// Runs dovrin, waits for it and for every process of its job.
run_result run_dovrin(const run_options& options);

// A run that the test can watch while it goes on.
class dovrin_run {
 public:
  explicit dovrin_run(const run_options& options);
  ~dovrin_run();
  dovrin_run(const dovrin_run&) = delete;
  dovrin_run& operator=(const dovrin_run&) = delete;
  bool running() const;
  std::string error_output_so_far() const;
  run_result wait();

 private:
  struct state;
  state* state_;
};

struct rmail_call {
  std::vector<std::string> argv;
  std::string input;
  std::string cwd;
  std::string handles;
  std::string program;  // which copy of the stand-in ran
};

// Every finished call below `record_dir`, in the order they were started
// (by process creation time). Waits up to `timeout_seconds` for
// `expected` of them first.
std::vector<rmail_call> recorded_calls(const std::string& record_dir, std::size_t expected = 0,
                                       int timeout_seconds = 20);

// Names of the entries in a directory, sorted, without . and ..
std::vector<std::string> list_dir(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
void make_dir(const std::string& path);
void copy_program(const std::string& from, const std::string& to);

// An inheritable event whose value no fresh process would hand out by
// itself: a child that finds it valid inherited it. The caller closes it.
void* high_inheritable_event();

// The minimum a Windows program needs, plus the given variables.
environment base_environment(const environment& more);

}  // namespace dovrin::test

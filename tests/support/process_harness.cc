#include "support/process_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dovrin::test {

std::string dovrin_path() { return DOVRIN_TEST_BINARY; }
std::string dovrin_nopause_path() { return DOVRIN_TEST_NOPAUSE_BINARY; }
std::string recording_rmail_path() { return DOVRIN_TEST_RECORDING_RMAIL; }

namespace {

// Reads errno here, so call it straight after the call that failed, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Uses lstat, so a symbolic link is itself unlinked and what it points to stays: test folders hold
// links to the system's tools. A path that does not exist is passed over, and removal errors are
// ignored.
void remove_tree(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    ::chmod(path.c_str(), 0700);  // tests make unenterable directories
    // list_dir has read the whole directory and closed it before the first entry is deleted, so
    // the deletions cannot disturb the reading.
    for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

namespace {

// A TMPDIR that is set but empty counts as unset.
std::string temporary_root() {
  const char* top = std::getenv("TMPDIR");
  return top != nullptr && *top != '\0' ? top : "/tmp";
}

// mkdtemp writes the chosen name over the X's, hence the writable, NUL-terminated copy of the
// pattern. `parent` must already exist.
std::string make_scratch(const std::string& parent) {
  std::string pattern = parent + "/dovrin-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) fail("mkdtemp below " + parent);
  return name.data();
}

// The harness's own folders (a run's standard streams, a trace), which no
// mailer writes into: removed without waiting for anything.
struct private_dir {
  // The initializer creates the folder, so declaring a private_dir is enough to have one. Copying
  // the object would leave two destructors for one folder.
  std::string path = make_scratch(temporary_root());
  ~private_dir() { remove_tree(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace

scratch_dir::scratch_dir() : scratch_dir(temporary_root()) {}

scratch_dir::scratch_dir(const std::string& parent) : path_(make_scratch(parent)) {}

std::string scratch_dir::operator/(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream all;
  // For an empty file this sets the stream's failbit, since no character was inserted; str() still
  // gives "", so an empty file reads as empty and not as an error.
  all << in.rdbuf();
  return all.str();
}

void make_dir(const std::string& path) { make_dir(path, 0755); }

// The mode given to open is cut by the umask and ignored when the file already exists; the fchmod
// at the end makes it exact in both cases.
void write_file(const std::string& path, const std::string& data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so this goes on from `done`. An interrupted write
  // is tried again; a result of zero counts as failure, or the loop could spin forever.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

// A directory that cannot be opened gives the same empty list as an empty one, which lets callers
// poll for one not made yet. Names are sorted as text, so "10" comes before "9".
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void install_recording_rmail(const std::string& bin) {
  if (::symlink(recording_rmail_path().c_str(), (bin + "/rmail").c_str()) != 0)
    fail("symlink rmail");
}

// Links single tools into `tools`, so that a run's PATH can do without the system's directories,
// which refuse_the_machines_mailer rejects. A tool found in neither place stops the test here.
void install_system_tools(const std::string& tools) {
  // What the stand-in scripts and the planting prefixes call by name.
  for (const char* tool :
       {"sh", "cat", "cut", "dirname", "id", "ln", "mkdir", "mv", "rm", "sleep", "wc"}) {
    std::string found;
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      if (::access((std::string(dir) + tool).c_str(), X_OK) == 0) {
        found = std::string(dir) + tool;
        break;
      }
    }
    if (found.empty()) throw std::runtime_error(std::string("no ") + tool + " in /usr/bin or /bin");
    if (::symlink(found.c_str(), (tools + "/" + tool).c_str()) != 0) fail("symlink " + found);
  }
}

// Returns the directory of the first match, not the file's path, or "" when there is none.
// Relative and empty entries count from `start_dir`: with "bin::/x" and "/w" it looks in "/w/bin",
// "/w/" and "/x". stat follows links, so a dangling rmail link is no match.
std::string rmail_along(const std::string& path, const std::string& start_dir) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty() || dir[0] != '/') dir = start_dir + "/" + dir;
    struct stat info;
    if (::stat((dir + "/rmail").c_str(), &info) == 0) return dir;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// For runs as an unprivileged user.
void let_every_user_write(const std::string& dir) { ::chmod(dir.c_str(), 0777); }

// `bin` stands before `tools`, so an rmail in `bin` is found first.
environment mail_setup::env(const environment& more) const {
  return with_entries(
      {{"PATH", bin + ":" + tools}, {"RMAIL_RECORD_DIR", records}, {"DOVRIN", base}}, more);
}

std::vector<std::string> test_wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("DOVRIN_TEST_WRAPPER");
  if (text == nullptr) return words;
  std::istringstream split(text);
  // Splits at blanks without any quoting, so a word of the wrapper cannot itself contain a blank.
  for (std::string word; split >> word;) words.push_back(word);
  if (!words.empty() && words[0].find('/') == std::string::npos) {
    // execve does not search; resolve here, before the fork.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current directory. When no entry matches, the word stays as
      // it was, and execve then takes it as a path relative to the run's working directory.
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + words[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        words[0] = candidate;
        break;
      }
    }
  }
  return words;
}

bool wrapper_active() { return !test_wrapper().empty(); }

// What the test binary was built with decides first; only without AddressSanitizer built in do the
// run-time signs count. ASAN_OPTIONS need only be present, even with an empty value.
bool memory_is_checked() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return wrapper_active() || std::getenv("ASAN_OPTIONS") != nullptr;
}

unsigned long least_address_space(const std::function<bool(unsigned long)>& runs_within) {
  constexpr unsigned long mib = 1024 * 1024;
  unsigned long low = mib;
  unsigned long high = 64 * mib;
  if (!runs_within(high)) return 0;
  // `high` is at each step a limit that held, so returning it is sound; `low` starts at 1 MiB
  // untested. The search relies on a larger limit never failing where a smaller one held. The 63
  // MiB between them shrink to under a quarter of a MiB in 8 halvings, so `runs_within` is called
  // 9 times in all.
  while (high - low > mib / 4) {
    const unsigned long middle = (low + high) / 2;
    (runs_within(middle) ? high : low) = middle;
  }
  return high;
}

// --- Processes and their state ------------------------------------------------

long parent_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  // The name in parentheses may hold anything, parentheses and blanks too.
  std::size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  // For "42 (a) b) S 7 ..." the last ')' ends the name, which leaves " S 7 ...": the state S, then
  // the parent 7.
  std::istringstream fields(text.substr(after_name + 1));
  std::string state;
  long parent = 0;
  return fields >> state >> parent ? parent : 0;
}

std::vector<long> children_of(long pid) {
  std::vector<long> children;
  // One pass over /proc, not an atomic snapshot: a process that ends meanwhile reads as having
  // parent 0 and is left out, and one started meanwhile may be missed.
  for (const std::string& name : list_dir("/proc")) {
    // Process directories have purely numeric names; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long candidate = std::strtol(name.c_str(), nullptr, 10);
    if (parent_of(candidate) == pid) children.push_back(candidate);
  }
  return children;
}

namespace {

bool waiting_for_child(long pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream wchan(dir + "/wchan");
  std::string where;
  // A named sleeping place settles the answer either way. "0" or an empty line means the kernel
  // gives no name, and only then is the system call looked at.
  if (std::getline(wchan, where) && where != "0" && !where.empty()) return where == "do_wait";
  // A kernel that does not name where a task sleeps still names the call.
  std::ifstream syscall(dir + "/syscall");
  long number = -1;
  // The file holds a word instead of a number while the task is running, so the extraction fails
  // and the answer is false, as it is for a process that is gone.
  return syscall >> number && (number == SYS_wait4 || number == SYS_waitid);
}

}  // namespace

bool wait_until_waiting_for_child(long pid, int seconds) {
  return wait_until([pid] { return waiting_for_child(pid); }, seconds);
}

// --- Processes left behind ---------------------------------------------------

namespace {

// Guards both containers below. The constructor of a run holds it across fork and insertion, so
// whoever sees the new child in /proc and then takes the lock finds it registered.
std::mutex leftovers_mutex;
std::set<pid_t> runs_in_progress;             // dovrin runs a dovrin_run still waits for
std::map<long, process_end> ended_leftovers;  // since the last scratch_dir went

// Made the reaper of whatever a run leaves behind before the first run, so
// that no mailer of any run escapes to init.
void become_subreaper() {
  // A static initializer runs once, even with several threads arriving together; if prctl fails
  // and it throws, the next run tries again.
  static const bool done = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl(PR_SET_CHILD_SUBREAPER)");
    return true;
  }();
  (void)done;
}

// This process's children, from /proc: a child that came here when its
// parent ended was never forked by us, so nothing else lists it.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (long child : children_of(::getpid())) children.push_back(static_cast<pid_t>(child));
  return children;
}

process_end end_of(int status) {
  process_end end;
  end.exited = WIFEXITED(status);
  // Neither waitpid call that feeds this asks for stopped children, so a status that is not an
  // exit is a death by signal.
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

// Collects what has ended; true when nothing is left running.
bool collect_ended() {
  bool all_gone = true;
  for (pid_t pid : children_of_this_process()) {
    {
      std::lock_guard<std::mutex> lock(leftovers_mutex);
      // Runs in progress do not count as left running, so the result can be true while dovrin
      // itself still runs. Reaping one here would take the exit status its own wait() needs.
      if (runs_in_progress.count(pid) != 0) continue;
    }
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      std::lock_guard<std::mutex> lock(leftovers_mutex);
      ended_leftovers[pid] = end_of(status);
    } else if (got == 0) {
      all_gone = false;
    }
  }
  return all_gone;
}

std::size_t kill_the_rest() {
  std::size_t killed = 0;
  for (pid_t pid : children_of_this_process()) {
    {
      std::lock_guard<std::mutex> lock(leftovers_mutex);
      if (runs_in_progress.count(pid) != 0) continue;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Blocks until the process is really gone, so that it cannot write into a folder the caller is
    // about to remove.
    if (::waitpid(pid, &status, 0) == pid) {
      process_end end = end_of(status);
      end.killed_by_harness = true;
      std::lock_guard<std::mutex> lock(leftovers_mutex);
      ended_leftovers[pid] = end;
      ++killed;
    }
  }
  return killed;
}

}  // namespace

std::map<long, process_end> collect_leftovers(int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // The deadline is looked at only after a pass that found something running, so even a timeout of
  // 0 collects what has already ended.
  while (!collect_ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // If the last processes end between the pass and this call, nothing is killed and no failure
      // is reported.
      if (std::size_t killed = kill_the_rest()) {
        ADD_FAILURE() << killed
                      << " process(es) left behind by dovrin runs were still running after "
                      << timeout_seconds << " s and were killed";
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(leftovers_mutex);
  // A copy of what has gathered since the last scratch_dir went, including ends that earlier calls
  // collected.
  return ended_leftovers;
}

namespace {

void forget_leftovers() {
  std::lock_guard<std::mutex> lock(leftovers_mutex);
  ended_leftovers.clear();
}

}  // namespace

// Both calls concern the whole test process, not just this folder: with two scratch_dirs alive,
// the first to go also waits for the other's mailers and clears the record of how they ended. Look
// at collect_leftovers before that.
scratch_dir::~scratch_dir() {
  collect_leftovers();
  forget_leftovers();
  remove_tree(path_);
}

// --- Runs ------------------------------------------------------------------------

struct dovrin_run::state {
  // A copy, because the feeder thread and wait() use it after the constructor has returned.
  run_options options;
  std::vector<std::string> wrapper;
  private_dir io;
  std::string error_file;
  std::string output_file;
  // The write end of the input pipe; -1 when the run has no pipe or it has been closed.
  int feed_fd = -1;
  std::thread feeder;
  pid_t child = -1;
  std::chrono::steady_clock::time_point started;
  bool waited = false;
};

namespace {

// No run may find the machine's own rmail: a PATH naming a directory of
// the system's is refused, and so is dovrin run without PATH, which then
// searches the system's default path.
void refuse_the_machines_mailer(const run_options& options) {
  const std::string* path = nullptr;
  for (const auto& [name, value] : options.env) {
    if (name == "PATH") path = &value;
  }
  // Another binary may run without PATH; only the two builds of dovrin are refused.
  if (path == nullptr) {
    if (options.binary == dovrin_path() || options.binary == dovrin_nopause_path()) {
      throw std::runtime_error("dovrin run without PATH would search the system's default path");
    }
    return;
  }
  // Trailing slashes are cut before comparing, so "/usr/bin//" is refused like "/usr/bin", while
  // "/" alone stays as it is.
  std::istringstream dirs(*path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (const char* system :
         {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
      if (dir == system) {
        throw std::runtime_error("a run's PATH names " + dir +
                                 ", where the machine's own rmail may be: " + *path);
      }
    }
  }
}

}  // namespace

dovrin_run::dovrin_run(const run_options& options) : state_(new state) {
  if (!options.probe_handle_name.empty() || options.without_output_handles)
    throw std::runtime_error("a Win32 run option was set for a POSIX run");
  // Comes before any file, pipe or process is made, so a refused run leaves nothing to clean up.
  refuse_the_machines_mailer(options);
  state& s = *state_;
  s.options = options;
  s.wrapper = test_wrapper();
  become_subreaper();
  const bool through_pipe = options.input_through_pipe || options.test_feeds_input;
  const std::string input_file = options.input_path.empty() ? s.io / "input" : options.input_path;
  if (options.input_path.empty() && !through_pipe) write_file(input_file, options.input);
  s.error_file = s.io / "stderr";
  s.output_file = s.io / "stdout";
  ::chmod(s.io.path.c_str(), 0777);

  int feed_pipe[2] = {-1, -1};
  // Close-on-exec keeps the write end out of programs started elsewhere in the test process; a
  // copy held there would keep the reader from ever seeing the end of its input.
  if (through_pipe && ::pipe2(feed_pipe, O_CLOEXEC) != 0) fail("pipe2");

  std::vector<std::string> words = options.prefix;
  words.insert(words.end(), s.wrapper.begin(), s.wrapper.end());
  words.push_back(options.binary);
  words.insert(words.end(), options.args.begin(), options.args.end());
  // The argument and environment arrays are built before the fork because the child may not
  // allocate memory. They point into `words` and `env_text`, which must not change until the exec.
  // The first word is executed without a PATH search, so a prefix must start with a path.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.empty() ? s.io.path : options.cwd;

  s.started = std::chrono::steady_clock::now();
  // Registered before the fork and until it is collected, so that no
  // collection of leftovers in another thread can take it.
  std::unique_lock<std::mutex> registering(leftovers_mutex);
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    int in = through_pipe ? feed_pipe[0] : ::open(input_file.c_str(), O_RDONLY);
    // The streams are opened before the chdir and the umask below, so a relative input path counts
    // from the test's own directory and the run's umask does not touch the output files.
    int err = ::open(s.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int out = ::open(s.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Each setup step has its own status, which wait() hands on as the run's: 120 for the streams,
    // 121 for the working directory, 122 and 123 for the limits, 127 for the exec.
    if (in < 0 || err < 0 || out < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::umask(static_cast<mode_t>(options.umask));
    // Zero leaves the inherited limit alone. Limits survive exec, so a prefix and a wrapper run
    // under them as well as dovrin.
    if (options.address_space_limit != 0) {
      struct rlimit limit = {options.address_space_limit, options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(122);
    }
    // Standard output and error are regular files here, so this limit applies to them too.
    if (options.file_size_limit != 0) {
      struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(123);
    }
    // Must follow the dup2 calls, which would open 0, 1 and 2 again. The output files exist by
    // now, so wait() can read them even when the run starts without those descriptors.
    for (int fd : options.closed_fds) ::close(fd);
    // What a test process or the one that started it (nohup, a CI runner,
    // a package build) did to any signal would change what the signal
    // tests see: every one that can be set goes back to its default. (The
    // C library's own, between 31 and SIGRTMIN, cannot be set; a test that
    // looks at dispositions leaves them out.)
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
    }
    // A signal mask is kept across exec, so a signal blocked in the test's thread would otherwise
    // stay blocked in dovrin.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  s.child = child;
  runs_in_progress.insert(child);
  registering.unlock();

  // The parent gives up its read end, so that once the child's side is closed a write fails with
  // EPIPE instead of blocking on a full pipe.
  if (through_pipe) {
    ::close(feed_pipe[0]);
    s.feed_fd = feed_pipe[1];
    if (!options.test_feeds_input) {
      // Input larger than the pipe holds would block the writer until dovrin reads; on a thread of
      // its own it does not hold up the constructor. With test_feeds_input the test calls feed and
      // end_input itself.
      s.feeder = std::thread([this] {
        feed(state_->options.input);
        end_input();
      });
    }
  }
}

dovrin_run::~dovrin_run() {
  if (!state_->waited) {
    ::kill(state_->child, SIGKILL);
    // wait() reaps the killed child and takes it off the list of runs. Its exceptions stop here,
    // since one leaving a destructor would end the test program.
    try {
      wait();
    } catch (const std::exception&) {
    }
  }
  end_input();
}

long dovrin_run::pid() const { return state_->child; }

bool dovrin_run::running() const {
  if (state_->waited) return false;
  // Looked at without collecting it, so wait() still sees how it ended.
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 whether or not the child has ended; si_pid, zeroed beforehand,
  // stays 0 only while it has not.
  return ::waitid(P_PID, static_cast<id_t>(state_->child), &info, WEXITED | WNOHANG | WNOWAIT) ==
             0 &&
         info.si_pid == 0;
}

void dovrin_run::send_signal(int signal_number) const {
  // Until wait() has reaped it, even an ended child keeps its process identifier; afterwards the
  // number may belong to another process.
  if (!state_->waited) ::kill(state_->child, signal_number);
}

// Returns false when there is no open pipe or the reader has gone; part of `bytes` may have been
// written by then.
bool dovrin_run::feed(const std::string& bytes) {
  const int fd = state_->feed_fd;
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL has no pipe form; a broken pipe must not end the tests.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Saved at once, because the signal calls that follow may change errno.
    int failure = errno;
    if (n < 0 && failure == EPIPE) {
      // Taken again before the mask is restored, so it is never delivered.
      struct timespec now = {0, 0};
      ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n < 0 && failure == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void dovrin_run::end_input() {
  // The feeder calls this too when it is done, and must not join itself. Any other caller joins it
  // first and then finds the descriptor already closed and set to -1, so it is not closed twice.
  if (state_->feeder.joinable() && state_->feeder.get_id() != std::this_thread::get_id()) {
    state_->feeder.join();
  }
  if (state_->feed_fd >= 0) {
    ::close(state_->feed_fd);
    state_->feed_fd = -1;
  }
}

std::string dovrin_run::error_output_so_far() const {
  // The child makes the file; until it has, dovrin has said nothing.
  if (::access(state_->error_file.c_str(), F_OK) != 0) return "";
  return read_file(state_->error_file);
}

run_result dovrin_run::wait() {
  state& s = *state_;
  if (s.waited) throw std::runtime_error("dovrin_run::wait called twice");
  run_result result;
  int status = 0;
  const int timeout = s.options.timeout_seconds * (s.wrapper.empty() ? 1 : 10);
  // Counted from the start of the run, not from this call: with a timeout of 20 s and 15 s spent
  // by the test beforehand, 5 s remain.
  auto deadline = s.started + std::chrono::seconds(timeout);
  for (;;) {
    // Polls instead of blocking, so that the deadline can be enforced.
    pid_t got = ::waitpid(s.child, &status, WNOHANG);
    if (got == s.child) break;
    if (got < 0 && errno != EINTR) fail("waitpid");
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(s.child, SIGKILL);
      ::waitpid(s.child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Set before anything below can throw, so that the destructor does not signal or wait for a
  // child already reaped.
  s.waited = true;
  {
    std::lock_guard<std::mutex> lock(leftovers_mutex);
    // Only after the reaping: unregistered earlier, the child could be collected as a leftover and
    // its status lost here.
    runs_in_progress.erase(s.child);
  }
  // A feeder still blocked on a full pipe sees it broken now.
  if (s.feeder.joinable()) s.feeder.join();
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  // At most one of the two is set from the status; the other keeps its default, which tells an
  // exit from a death by signal. After a timeout it is normally the signal, SIGKILL.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.error_output = read_file(s.error_file);
  result.output = read_file(s.output_file);
  if (!s.wrapper.empty() && result.status == wrapper_error_status) {
    throw std::runtime_error(s.wrapper[0] + " reported an error in dovrin:\n" +
                             result.error_output);
  }
  return result;
}

// --- Tracing -------------------------------------------------------------------

std::string strace_program() {
  const char* path = "/usr/bin/strace";
  return ::access(path, X_OK) == 0 ? path : "";
}

std::vector<std::string> traced_calls(run_options options, const std::string& syscalls,
                                      bool with_paths, run_result* result) {
  private_dir io;
  const std::string trace = io / "trace";
  // strace goes before the caller's prefix, and the run adds wrapper and binary after it. The
  // trace has a file of its own, so it does not mix with dovrin's error output. Call this only
  // when strace_program() is not empty.
  std::vector<std::string> prefix = {strace_program(),    "-qq", "-o",         trace, "-e",
                                     "trace=" + syscalls, "-e",  "signal=none"};
  if (with_paths) prefix.push_back("-y");
  prefix.insert(prefix.end(), options.prefix.begin(), options.prefix.end());
  options.prefix = prefix;
  run_result got = run_dovrin(options);
  if (result != nullptr) *result = got;
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(read_file(trace))) {
    // "+++ exited" and "--- SIG" lines are strace's own.
    if (!line.empty() && line[0] != '+' && line[0] != '-') lines.push_back(line);
  }
  return lines;
}

int invocation_number(const std::vector<std::string>& lines, std::size_t index) {
  // Keeps the parenthesis, so that "open(" does not count "openat(" lines. For "openat(a",
  // "read(3", "openat(b" and index 2 the result is 2.
  const std::string call = lines.at(index).substr(0, lines[index].find('(') + 1);
  int invocation = 0;
  for (std::size_t i = 0; i <= index; ++i) {
    if (lines[i].compare(0, call.size(), call) == 0) ++invocation;
  }
  return invocation;
}

// Returns at the deadline even with fewer finished calls than `expected`, so the caller must check
// the count and each call's `done`.
std::vector<rmail_call> recorded_calls(const std::string& record_dir, std::size_t expected,
                                       int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    std::size_t finished = 0;
    for (const std::string& name : list_dir(record_dir)) {
      if (::access((record_dir + "/" + name + "/done").c_str(), F_OK) == 0) ++finished;
    }
    if (finished >= expected || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<rmail_call> calls;
  for (const std::string& name : list_dir(record_dir)) {
    const std::string dir = record_dir + "/" + name;
    rmail_call call;
    call.pid = std::strtol(name.c_str(), nullptr, 10);
    call.done = ::access((dir + "/done").c_str(), F_OK) == 0;
    if (::access((dir + "/start").c_str(), F_OK) == 0) {
      call.start = std::strtoull(read_file(dir + "/start").c_str(), nullptr, 10);
    }
    // An unfinished record may lack files, and read_file would throw on them; such a call is
    // returned with just its identifier and, if present, its start time.
    if (!call.done) {
      calls.push_back(call);
      continue;
    }
    call.argv = nul_separated(read_file(dir + "/argv"));
    call.input = read_file(dir + "/stdin");
    call.cwd = read_file(dir + "/cwd");
    call.environment = nul_separated(read_file(dir + "/environ"));
    std::istringstream fds(read_file(dir + "/fds"));
    for (int fd; fds >> fd;) call.fds.push_back(fd);
    call.sigpipe = read_file(dir + "/sigpipe");
    call.sigxfsz = read_file(dir + "/sigxfsz");
    // Pairs of a name and a hexadecimal mask, in which bit n-1 stands for signal n: "SigIgn: 1000"
    // has bit 12 set, so signal 13, SIGPIPE, is ignored.
    std::istringstream masks(read_file(dir + "/signals"));
    for (std::string name, value; masks >> name >> value;) {
      if (name == "SigBlk:") call.blocked_signals = std::strtoull(value.c_str(), nullptr, 16);
      if (name == "SigIgn:") call.ignored_signals = std::strtoull(value.c_str(), nullptr, 16);
    }
    call.policy = read_file(dir + "/policy");
    calls.push_back(call);
  }
  std::sort(calls.begin(), calls.end(), [](const rmail_call& a, const rmail_call& b) {
    if (a.start != b.start) return a.start < b.start;
    // Within one clock tick identifiers rise, unless they wrapped there:
    // a jump of more than half the usual identifier space is a wrap.
    long step = b.pid - a.pid;
    // With equal start times, 100 sorts before 101 (step 1). Across a wrap, 32760 sorts before 5:
    // the step is -32755, below -16384.
    return step > 0 ? step < 16384 : step < -16384;
  });
  return calls;
}

}  // namespace dovrin::test

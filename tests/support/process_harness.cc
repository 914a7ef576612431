#include "support/process_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dovrin::test {

std::string dovrin_path() { return DOVRIN_TEST_BINARY; }
std::string dovrin_nopause_path() { return DOVRIN_TEST_NOPAUSE_BINARY; }
std::string recording_rmail_path() { return DOVRIN_TEST_RECORDING_RMAIL; }

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void remove_tree(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    ::chmod(path.c_str(), 0700);  // tests make unenterable directories
    for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

scratch_dir::scratch_dir() {
  const char* top = std::getenv("TMPDIR");
  std::string pattern = std::string(top != nullptr && *top != '\0' ? top : "/tmp") + "/dovrin-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) fail("mkdtemp");
  path_ = name.data();
}

scratch_dir::~scratch_dir() { remove_tree(path_); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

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

std::string translated(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == 26) break;
    if (c != '\r') out += c;
  }
  return out;
}

std::string record(const std::string& addresses, const std::string& body, const std::string& checksum) {
  std::size_t length = static_cast<std::size_t>(std::count_if(body.begin(), body.end(), [](char c) { return c != '\r'; }));
  char head[32];
  std::snprintf(head, sizeof head, "%07zu ", length);
  return head + checksum + " " + addresses + "\n" + body;
}

mail_setup::mail_setup(const scratch_dir& scratch)
    : bin(scratch / "bin"), records(scratch / "records"), base(scratch / "base") {
  for (const std::string& dir : {bin, records, base}) {
    if (::mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir);
  }
  ::chmod(records.c_str(), 0777);  // also for runs as an unprivileged user
  if (::symlink(recording_rmail_path().c_str(), (bin + "/rmail").c_str()) != 0) fail("symlink rmail");
}

std::vector<std::pair<std::string, std::string>> mail_setup::env() const {
  return {{"PATH", bin + ":/usr/bin:/bin"}, {"RMAIL_RECORD_DIR", records}, {"DOVRIN", base}};
}

std::vector<std::string> test_wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("DOVRIN_TEST_WRAPPER");
  if (text == nullptr) return words;
  std::istringstream split(text);
  for (std::string word; split >> word;) words.push_back(word);
  if (!words.empty() && words[0].find('/') == std::string::npos) {
    // execve does not search; resolve here, before the fork.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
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

bool memory_checker_active() { return wrapper_active() || std::getenv("ASAN_OPTIONS") != nullptr; }

run_result run_dovrin(const run_options& options) {
  const std::vector<std::string> wrapper = test_wrapper();
  scratch_dir io;
  const std::string input_file = options.input_path.empty() ? io / "input" : options.input_path;
  if (options.input_path.empty() && !options.input_through_pipe) write_file(input_file, options.input);
  const std::string error_file = io / "stderr";
  const std::string output_file = io / "stdout";
  ::chmod(io.path().c_str(), 0777);

  int feed[2] = {-1, -1};
  if (options.input_through_pipe && ::pipe2(feed, O_CLOEXEC) != 0) fail("pipe2");

  std::vector<std::string> words = options.prefix;
  words.insert(words.end(), wrapper.begin(), wrapper.end());
  words.push_back(options.binary);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.empty() ? io.path() : options.cwd;

  auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    int in = options.input_through_pipe ? feed[0] : ::open(input_file.c_str(), O_RDONLY);
    int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || err < 0 || out < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::umask(static_cast<mode_t>(options.umask));
    if (options.address_space_limit != 0) {
      struct rlimit limit = {options.address_space_limit, options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(122);
    }
    for (int fd : options.closed_fds) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  std::thread feeder;
  if (options.input_through_pipe) {
    ::close(feed[0]);
    feeder = std::thread([fd = feed[1], &options] {
      ::signal(SIGPIPE, SIG_IGN);
      std::size_t done = 0;
      while (done < options.input.size()) {
        ssize_t n = ::write(fd, options.input.data() + done, options.input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  run_result result;
  int status = 0;
  const int timeout = options.timeout_seconds * (wrapper.empty() ? 1 : 10);
  auto deadline = started + std::chrono::seconds(timeout);
  for (;;) {
    pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (got < 0 && errno != EINTR) fail("waitpid");
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (feeder.joinable()) feeder.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.error_output = read_file(error_file);
  result.output = read_file(output_file);
  if (!wrapper.empty() && result.status == wrapper_error_status) {
    throw std::runtime_error(wrapper[0] + " reported an error in dovrin:\n" + result.error_output);
  }
  return result;
}

namespace {

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    parts.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

}  // namespace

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
    if (!call.done) {
      calls.push_back(call);
      continue;
    }
    call.argv = split_nul(read_file(dir + "/argv"));
    call.input = read_file(dir + "/stdin");
    call.cwd = read_file(dir + "/cwd");
    call.environment = split_nul(read_file(dir + "/environ"));
    std::istringstream fds(read_file(dir + "/fds"));
    for (int fd; fds >> fd;) call.fds.push_back(fd);
    call.sigpipe = read_file(dir + "/sigpipe");
    call.policy = read_file(dir + "/policy");
    calls.push_back(call);
  }
  std::sort(calls.begin(), calls.end(), [](const rmail_call& a, const rmail_call& b) {
    if (a.start != b.start) return a.start < b.start;
    // Within one clock tick identifiers rise, unless they wrapped there:
    // a jump of more than half the usual identifier space is a wrap.
    long step = b.pid - a.pid;
    return step > 0 ? step < 16384 : step < -16384;
  });
  return calls;
}

}  // namespace dovrin::test

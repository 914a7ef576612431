// A stand-in for rmail that records what it was given: one directory per
// call below $RMAIL_RECORD_DIR, named by its process identifier. See
// process_harness.h for the files and the behaviour switches.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void put(const std::string& dir, const char* name, const std::string& data) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) std::exit(90);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(91);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

long number(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  // Look at what we inherited before opening anything of our own.
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds += std::to_string(fd) + "\n";
    }
    ::closedir(dir);
  }
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  auto disposition = [&mask](int signal_number) -> std::string {
    struct sigaction action;
    ::sigaction(signal_number, nullptr, &action);
    return sigismember(&mask, signal_number) ? "blocked"
           : action.sa_handler == SIG_IGN    ? "ignored"
                                             : "default";
  };
  std::string sigpipe = disposition(SIGPIPE);
  std::string sigxfsz = disposition(SIGXFSZ);
  // The kernel's own view, every signal at once, as exec left it.
  std::string signals;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) {
        signals += line;
      }
    }
    std::fclose(f);
  }
  int policy_value = ::sched_getscheduler(0);
  std::string policy = policy_value == SCHED_OTHER   ? "other"
                       : policy_value == SCHED_IDLE  ? "idle"
                       : policy_value == SCHED_BATCH ? "batch"
                                                     : std::to_string(policy_value);

  const char* records = std::getenv("RMAIL_RECORD_DIR");
  if (records == nullptr) return 92;
  std::string dir = std::string(records) + "/" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0777) != 0) return 93;
  // When the kernel made this process (clock ticks since boot, field 22 of
  // /proc/self/stat): with process identifiers wrapping around in long
  // runs, the order of starts has to come from here.
  std::string stat;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char text[1024];
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* after_name = std::strrchr(text, ')');
    int field = 2;
    for (const char* c = after_name; c != nullptr && *c != '\0'; ++c) {
      if (*c == ' ' && ++field == 22) {
        stat = std::to_string(std::strtoull(c + 1, nullptr, 10));
        break;
      }
    }
  }
  put(dir, "start", stat);

  std::string args;
  for (int i = 0; i < argc; ++i) {
    args += argv[i];
    args += '\0';
  }
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) {
    env += *e;
    env += '\0';
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");

  long delay = number("RMAIL_DELAY_MS", 0);
  if (delay > 0) ::usleep(static_cast<useconds_t>(delay) * 1000);
  long limit = number("RMAIL_READ_LIMIT", -1);
  long hold_after = number("RMAIL_HOLD_AFTER", -1);
  const char* release = std::getenv("RMAIL_RELEASE");
  std::string input;
  char buffer[65536];
  for (;;) {
    if (hold_after >= 0 && static_cast<long>(input.size()) >= hold_after) {
      // Tells the test how far it got, then keeps its writer waiting on a
      // full pipe for as long as the test needs.
      put(dir, "holding", std::to_string(input.size()));
      while (release != nullptr && ::access(release, F_OK) != 0) ::usleep(5000);
      hold_after = -1;
    }
    std::size_t want = sizeof buffer;
    if (limit >= 0) {
      if (static_cast<long>(input.size()) >= limit) break;
      want = std::min<std::size_t>(want, static_cast<std::size_t>(limit) - input.size());
    }
    ssize_t n = ::read(0, buffer, want);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }

  put(dir, "argv", args);
  put(dir, "stdin", input);
  put(dir, "cwd", cwd);
  put(dir, "environ", env);
  put(dir, "fds", fds);
  put(dir, "sigpipe", sigpipe);
  put(dir, "sigxfsz", sigxfsz);
  put(dir, "signals", signals);
  put(dir, "policy", policy);
  if (const char* wait_for = std::getenv("RMAIL_WAIT_FOR")) {
    while (::access(wait_for, F_OK) != 0) ::usleep(10000);
  }
  put(dir, "done", "");
  return static_cast<int>(number("RMAIL_EXIT_STATUS", 0));
}

// The stand-in for rmail in every POSIX suite: it records what it was
// given and behaves as the switches below say. One directory per call below
// $RMAIL_RECORD_DIR, named by its process identifier, holding its argv,
// standard input, working directory, environment (argv and environment
// NUL-separated), inherited descriptors, SIGPIPE and SIGXFSZ dispositions,
// the SigBlk and SigIgn lines of its /proc status, scheduling policy and
// start time (field 22 of /proc/self/stat), and a "done" file last.
//
// Switches, from the environment dovrin passes on unchanged:
//   RMAIL_TAKE_IDENTITY=1  (read first, before anything else) set every user
//                          ID to 65533, no one's; otherwise every user ID
//                          becomes the real one. Only a root-owned set-user-ID
//                          copy (mode 4755, which a test makes and removes)
//                          can take it: a mailer, as the system's own rmail
//                          is, that the user who started it may no longer
//                          signal. The identity is fixed here, never the
//                          caller's to choose, so such a copy lends no one
//                          more than uid 65533.
//   RMAIL_READ_LIMIT=N     read at most N bytes, then exit
//   RMAIL_DELAY_MS=N       sleep before reading
//   RMAIL_HOLD_AFTER=N     once N bytes are read (0: before reading), write
//                          "holding" (the count so far) into its directory
//                          and read no more until $RMAIL_RELEASE exists
//   RMAIL_WAIT_FOR=path    do not exit until that path exists
//   RMAIL_LINGER_MS=N      once done, sleep that long before exiting
//   RMAIL_EXIT_STATUS=N    exit status
//   RMAIL_QUIT_AFTER=N     read at most N bytes, then end at once by the exit
//                          status, leaving no record (a mailer that quits)
//   RMAIL_KILL_AFTER=N     the same, ended by SIGKILL
// A call can have switches of its own (all but RMAIL_TAKE_IDENTITY): each
// line of RMAIL_BY_ADDRESS is a first address (or a prefix of one, ended by
// "*") and the switches for it, without "RMAIL_" ("hangs* WAIT_FOR=/tmp/x
// EXIT_STATUS=75"; no blanks in a value). The first line that matches takes
// the place of the environment's switches it names.
//
// Failure: a problem of its own ends it with a status from 90 up (90, 91
// writing a record file, 92 no record directory, 93 making it, 94 taking
// the identity), which no test's mailer status uses.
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
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// The switches of this call: those of the first rule of $RMAIL_BY_ADDRESS
// that matches the first address, else the environment's own.
std::vector<std::pair<std::string, std::string>> rule_settings;

void choose_rule(int argc, char** argv) {
  const char* rules = std::getenv("RMAIL_BY_ADDRESS");
  if (rules == nullptr || argc < 2) return;
  const std::string address = argv[1];
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pattern;
    if (!(words >> pattern)) continue;
    const bool prefix = pattern.back() == '*';
    if (prefix) pattern.pop_back();
    if (prefix ? address.compare(0, pattern.size(), pattern) != 0 : address != pattern) continue;
    for (std::string setting; words >> setting;) {
      const std::size_t equals = setting.find('=');
      if (equals != std::string::npos)
        rule_settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    return;
  }
}

// The switch `name` (without its RMAIL_), or null.
const char* setting(const char* name) {
  for (const auto& [key, value] : rule_settings) {
    if (key == name) return value.c_str();
  }
  return std::getenv((std::string("RMAIL_") + name).c_str());
}

long number(const char* name, long otherwise) {
  const char* value = setting(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

// A mailer that quits: it reads at most `limit` bytes, then ends at once,
// by its exit status or by SIGKILL, and leaves no record.
[[noreturn]] void quit_after(long limit, bool killed) {
  char buffer[65536];
  long got = 0;
  while (got < limit) {
    const std::size_t want =
        std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(limit - got));
    const ssize_t n = ::read(0, buffer, want);
    if (n <= 0) break;
    got += n;
  }
  if (killed) ::kill(::getpid(), SIGKILL);
  std::_Exit(static_cast<int>(number("EXIT_STATUS", 0)));
}

// Every user ID set to the one the switch names, before anything else is
// read or written: a set-user-ID copy does nothing as root.
bool take_identity() {
  constexpr uid_t no_ones_user = 65533;
  const char* take = std::getenv("RMAIL_TAKE_IDENTITY");
  const uid_t user = take != nullptr && std::strcmp(take, "1") == 0 ? no_ones_user : ::getuid();
  return ::setresuid(user, user, user) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!take_identity()) return 94;
  choose_rule(argc, argv);
  if (long limit = number("QUIT_AFTER", -1); limit >= 0) quit_after(limit, false);
  if (long limit = number("KILL_AFTER", -1); limit >= 0) quit_after(limit, true);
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
  // Whatever the umask dovrin was run with took away: under 0277 an
  // ordinary user could not write the record into its own directory.
  if (::chmod(dir.c_str(), 0777) != 0) return 93;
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

  long delay = number("DELAY_MS", 0);
  if (delay > 0) ::usleep(static_cast<useconds_t>(delay) * 1000);
  long limit = number("READ_LIMIT", -1);
  long hold_after = number("HOLD_AFTER", -1);
  const char* release = setting("RELEASE");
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
  if (const char* wait_for = setting("WAIT_FOR")) {
    while (::access(wait_for, F_OK) != 0) ::usleep(10000);
  }
  put(dir, "done", "");
  // A mailer that takes its time after the message, as one writing its own
  // queue does: its status comes only then.
  if (long linger = number("LINGER_MS", 0); linger > 0) {
    ::usleep(static_cast<useconds_t>(linger) * 1000);
  }
  return static_cast<int>(number("EXIT_STATUS", 0));
}

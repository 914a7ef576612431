// POSIX implementation of the platform layer. Calls that some systems lack
// (pipe2, F_SETPIPE_SZ, posix_spawn_file_actions_addclosefrom_np) are
// detected by the build, each with a fallback that keeps the behaviour; no
// system is recognised by its name. The pause is in pause_real.cc.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace dovrin::platform {

namespace {

int fd_of(const handle& h) { return static_cast<int>(h.native()); }

// --- What an end request must undo ----------------------------------------
//
// Read by the handler, so plain values of a size the processor writes at
// once; the end requests are blocked while they change.

constexpr int end_requests[] = {SIGTERM, SIGHUP, SIGINT};

// Mailers whose input is not yet whole. Only the mailer in hand and, after
// a failed hand-off, postmaster's can be unfinished at once; the spare
// slots are for safety only.
volatile sig_atomic_t unfinished_mailers[4];

// The broken-batch file not yet flushed and closed, in the current
// directory, which does not change once it is created.
char partial_file[32];
volatile sig_atomic_t partial_file_set = 0;

extern "C" void on_end_request(int signal_number) {
  // Only async-signal-safe calls: the write this interrupts may be holding
  // any lock of the C library.
  for (volatile sig_atomic_t& pid : unfinished_mailers) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  if (partial_file_set) ::unlink(partial_file);
  // The handler was reset on entry; the request raised here waits while
  // the end requests are blocked in here, and as the handler returns it
  // ends the process by its own default action, with the wait status the
  // caller would have seen without us.
  ::raise(signal_number);
}

class end_requests_blocked {
 public:
  end_requests_blocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int s : end_requests) sigaddset(&block, s);
    ::pthread_sigmask(SIG_BLOCK, &block, &before_);
  }
  ~end_requests_blocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  end_requests_blocked(const end_requests_blocked&) = delete;
  end_requests_blocked& operator=(const end_requests_blocked&) = delete;

  const sigset_t& mask_before() const { return before_; }

 private:
  sigset_t before_;
};

void install_end_request_handlers() {
  for (int s : end_requests) {
    struct sigaction current;
    if (::sigaction(s, nullptr, &current) != 0) continue;
    // A request our caller chose to ignore (nohup) stays ignored: without
    // us it would not have ended the run either.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_end_request;
    sigemptyset(&action.sa_mask);
    for (int other : end_requests) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(s, &action, nullptr);
  }
}

void forget_unfinished(pid_t pid) {
  // One store of a sig_atomic_t per slot: the handler sees the mailer
  // either still noted or gone, never half of it.
  for (volatile sig_atomic_t& slot : unfinished_mailers) {
    if (slot == static_cast<sig_atomic_t>(pid)) slot = 0;
  }
}

void note_unfinished(pid_t pid) {
  for (volatile sig_atomic_t& slot : unfinished_mailers) {
    if (slot == 0) {
      slot = static_cast<sig_atomic_t>(pid);
      return;
    }
  }
  unfinished_mailers[std::size(unfinished_mailers) - 1] = static_cast<sig_atomic_t>(pid);
}

#if !defined(DOVRIN_HAVE_ADDCLOSEFROM)
// Without a close-from action for the child, whatever our caller left open
// above 2 is made close-on-exec here once, so no mailer inherits it; our own
// descriptors are close-on-exec from their start.
void keep_inherited_descriptors_from_children() {
  struct rlimit limit;
  long highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<long>(limit.rlim_cur);
  }
  if (highest > 65536) highest = 65536;
  for (int fd = 3; fd < highest; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
#endif

std::size_t write_descriptor(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, next + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EPIPE once the reader has gone, ENOSPC, EFBIG, EIO: report what went in
    }
  }
  return done;
}

bool sync_descriptor(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool trusted(const struct stat& info, bool sticky_allowed) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return sticky_allowed && (info.st_mode & S_ISVTX) != 0;
}

// Opens `path` as a directory and enters it through the descriptor that
// was checked, so what is entered is what was judged.
bool enter_checked(const char* path, int extra_flags, bool sticky_allowed) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat info;
  bool entered = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
                 trusted(info, sticky_allowed) && ::fchdir(fd) == 0;
  ::close(fd);
  return entered;
}

pid_t spawn(const char* path, char* const* argv, const handle& input) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (::posix_spawnattr_init(&attributes) != 0) return -1;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return -1;
  }
  end_requests_blocked blocked;
  // What we ignore for ourselves the mailer must not inherit: a mailer
  // writing to a vanished peer or past a size limit would carry on blind.
  // Blocked would be as blind as ignored, and a block is inherited too.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t mask = blocked.mask_before();
  sigdelset(&mask, SIGPIPE);
  sigdelset(&mask, SIGXFSZ);
  bool ready =
      ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      ::posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  // The child's side of the start puts the pipe on its standard input; our
  // own descriptor 0, the batch, stays as it is.
  ready = ready && ::posix_spawn_file_actions_adddup2(&actions, fd_of(input), 0) == 0;
#if defined(DOVRIN_HAVE_ADDCLOSEFROM)
  // Our own descriptors are close-on-exec already; this also keeps back
  // whatever our caller left open for us.
  ready = ready && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
  pid_t child = -1;
  if (ready) {
    if (::posix_spawn(&child, path, &actions, &attributes, argv, environ) != 0) child = -1;
  }
  // Noted before an end request can be taken, so there is no moment when a
  // started mailer could be left with part of a body.
  if (child > 0) note_unfinished(child);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return child;
}

}  // namespace

void close_native(native_value value) { ::close(static_cast<int>(value)); }

// A process id holds nothing of the system's until it is waited for; a
// mailer never collected is reaped by whoever inherits it when we end.
void release_process(native_value) {}

void prepare_process() {
  // A descriptor that is closed now would be the number our next pipe or
  // file gets; a pipe end on 2 would carry our progress messages into a
  // message, a file on 0 would be read as the batch.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit the write fails with EFBIG and takes the
  // write-error path, instead of ending us with half a file.
  ::signal(SIGXFSZ, SIG_IGN);
  // An inherited "ignore" would make the kernel reap children and turn a
  // wait for one child into a wait for all of them.
  ::signal(SIGCHLD, SIG_DFL);
  install_end_request_handlers();
#if !defined(DOVRIN_HAVE_ADDCLOSEFROM)
  keep_inherited_descriptors_from_children();
#endif
}

void end_process(int status) {
  std::fflush(nullptr);
  std::exit(status);
}

long process_id() { return static_cast<long>(::getpid()); }

const char* environment_value(const char* name) {
  // Walk the environment ourselves: getenv's choice among duplicate entries
  // is not promised anywhere, and the first entry is the one that counts.
  std::size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      return *entry + length + 1;
    }
  }
  return nullptr;
}

void mark_input_complete(const child_process& child) {
  forget_unfinished(static_cast<pid_t>(child.native()));
}

void keep_saved_file() { partial_file_set = 0; }

long read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

void write_standard_error(const char* text, std::size_t size) { write_descriptor(2, text, size); }

void log_for_operator(log_level level, const char* line) {
  static bool opened = false;
  if (!opened) {
    // No LOG_CONS: without a log daemon the line is dropped, and nothing
    // appears on a console or anywhere else a caller might read.
    ::openlog("dovrin", LOG_PID, LOG_MAIL);
    opened = true;
  }
  ::syslog(LOG_MAIL | (level == log_level::warning ? LOG_WARNING : LOG_INFO), "%s", line);
}

bool create_pipe(pipe_ends& ends, std::size_t buffer_size) {
  int fds[2];
#if defined(DOVRIN_HAVE_PIPE2)
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  // Single-threaded where children are started, so no start can slip in
  // between the pipe and the flags.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  ends.read_end.reset(fds[0]);
  ends.write_end.reset(fds[1]);
#if defined(DOVRIN_HAVE_SETPIPE_SZ)
  // Only the size matters to how early a short write shows; a kernel that
  // refuses the change still gives a working pipe.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(buffer_size));
#else
  (void)buffer_size;
#endif
  return true;
}

std::size_t write_all(const handle& to, const void* data, std::size_t size) {
  return write_descriptor(fd_of(to), data, size);
}

bool sync_file(const handle& file) { return sync_descriptor(fd_of(file)); }

search_rules program_search_rules() { return {':', ""}; }

const char* default_program_path() {
  static char path[1024];
  if (path[0] == '\0') {
    std::size_t needed = ::confstr(_CS_PATH, path, sizeof path);
    if (needed == 0 || needed > sizeof path) std::strcpy(path, "/bin:/usr/bin");
  }
  return path;
}

bool full_program_name(std::string_view directory, std::string_view file, std::string& name) try {
  std::string path;
  if (directory.empty() || directory[0] != '/') {
    if (!current_directory(path)) path.assign(1, '.');
    if (!directory.empty() && directory != ".") {
      path += '/';
      path += directory;
    }
  } else {
    path = directory;
  }
  if (path.back() != '/') path += '/';
  path += file;
  name = std::move(path);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool program_file_exists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

child_process start_program(const char* path, const char* const* argv, handle input) {
  pid_t child = spawn(path, const_cast<char* const*>(argv), input);
  return child > 0 ? child_process(child) : child_process();
}

child_process start_command_file(const char* interpreter, const char* script,
                                 const char* const* argv, handle input) try {
  // Each address its own argument: no interpreter ever parses one.
  std::vector<const char*> command{interpreter, script};
  for (const char* const* arg = argv + 1; *arg != nullptr; ++arg) command.push_back(*arg);
  command.push_back(nullptr);
  return start_program(interpreter, command.data(), std::move(input));
} catch (const std::bad_alloc&) {
  return {};
}

int wait_for_any_child(std::span<child_process> children, child_end& end) {
  for (;;) {
    // An ended child is only looked at here and collected once it is off
    // the list an end request kills: once collected, its identifier may be
    // given to any other process, which the request would then kill.
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const pid_t pid = ended.si_pid;
    forget_unfinished(pid);
    int status;
    pid_t collected;
    do {
      collected = ::waitpid(pid, &status, 0);
    } while (collected < 0 && errno == EINTR);
    if (collected != pid) continue;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].native() != pid) continue;
      if (WIFEXITED(status)) {
        end = {child_end::kind::exited, WEXITSTATUS(status)};
      } else if (WIFSIGNALED(status)) {
        end = {child_end::kind::signalled, WTERMSIG(status)};
      } else {
        end = {};
      }
      return static_cast<int>(i);
    }
    // Not one of these: no other child of ours can be running, but should
    // one be, it is collected and the wait goes on.
  }
}

void kill_mailer(const child_process& child) {
  const pid_t pid = static_cast<pid_t>(child.native());
  if (pid <= 0) return;
  // Not yet collected, so the id is still this mailer's, a zombie at the
  // worst, which the signal leaves as it ended. SIGKILL is pending before
  // kill returns, and no system call of the mailer gets back to its own
  // code with it pending, so the end of input that the caller's close
  // brings next is never acted upon. Taken off the end request's list only
  // after the kill: a request in between must still find it there.
  ::kill(pid, SIGKILL);
  forget_unfinished(pid);
}

bool enter_trusted_directory(const char* path) { return enter_checked(path, 0, true); }

bool enter_private_directory(const char* name) { return enter_checked(name, O_NOFOLLOW, false); }

bool current_directory_trusted() {
  struct stat info;
  return ::stat(".", &info) == 0 && trusted(info, true);
}

bool current_directory(std::string& path) try {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      path.assign(buffer.data(), std::strlen(buffer.data()));
      return true;
    }
    if (errno != ERANGE || buffer.size() >= 65536) return false;
    buffer.resize(buffer.size() * 2);
  }
} catch (const std::bad_alloc&) {
  return false;
}

bool make_private_directory(const char* name) {
  // The umask may take bits away but must not leave the directory open to
  // others, nor close it to ourselves.
  mode_t previous = ::umask(077);
  bool made = ::mkdir(name, 0700) == 0;
  ::umask(previous);
  return made;
}

bool entry_exists(const char* name) {
  struct stat info;
  return ::lstat(name, &info) == 0;
}

create_result create_private_file(const char* name, handle& file) {
  std::size_t length = std::strlen(name);
  if (length >= sizeof partial_file) return create_result::failed;
  end_requests_blocked blocked;
  // O_EXCL with O_NOFOLLOW: whatever is already there, a file, a link
  // planted by someone else in a shared directory, is never replaced,
  // truncated or followed.
  mode_t previous = ::umask(077);
  int fd;
  do {
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  int failure = errno;
  ::umask(previous);
  if (fd < 0) return failure == EEXIST ? create_result::exists : create_result::failed;
  std::memcpy(partial_file, name, length + 1);
  partial_file_set = 1;
  file.reset(fd);
  return create_result::created;
}

bool sync_current_directory() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = sync_descriptor(fd);
  ::close(fd);
  return synced;
}

bool read_local_time(calendar_time& now) {
  struct timespec clock_now;
  if (::clock_gettime(CLOCK_REALTIME, &clock_now) != 0) return false;
  ::tzset();
  struct tm local;
  if (::localtime_r(&clock_now.tv_sec, &local) == nullptr) return false;
  now.year = local.tm_year + 1900;
  now.month = local.tm_mon + 1;
  now.day = local.tm_mday;
  now.hour = local.tm_hour;
  now.minute = local.tm_min;
  now.second = local.tm_sec;
  now.weekday = local.tm_wday;
  return true;
}

}  // namespace dovrin::platform

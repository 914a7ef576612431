// POSIX implementation of the platform layer (Linux first; features are
// tested by the build, not guessed from the system's name).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace dovrin::platform {

void close_handle(int fd) { ::close(fd); }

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
  ::signal(SIGCHLD, SIG_DFL);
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

long read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

void write_standard_error(const char* text, std::size_t size) { write_all(2, text, size); }

handle duplicate_handle(int fd) { return handle(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool duplicate_onto(int from, int onto) {
  for (;;) {
    if (::dup2(from, onto) >= 0) return true;
    if (errno != EINTR && errno != EBUSY) return false;
  }
}

bool create_pipe(handle& read_end, handle& write_end, std::size_t buffer_size) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
#ifdef F_SETPIPE_SZ
  // Only the size matters to how early a short write shows; a kernel that
  // refuses the change still gives a working pipe.
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(buffer_size));
#else
  (void)buffer_size;
#endif
  return true;
}

void set_no_inherit(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::size_t write_all(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, next + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EPIPE once the reader has gone, ENOSPC, EIO: report what went in
    }
  }
  return done;
}

bool sync_handle(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool program_file_exists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

const char* default_program_path() {
  static char path[1024];
  if (path[0] == '\0') {
    std::size_t needed = ::confstr(_CS_PATH, path, sizeof path);
    if (needed == 0 || needed > sizeof path) std::strcpy(path, "/bin:/usr/bin");
  }
  return path;
}

long spawn_program(const char* path, const char* const* argv) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (::posix_spawnattr_init(&attributes) != 0) return -1;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return -1;
  }
  // We ignore SIGPIPE for ourselves; the mailer must not inherit that, or a
  // mailer writing to a vanished peer would carry on blind.
  // Blocked would be as blind as ignored, and a block is inherited too.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGPIPE);
  bool ready = ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
               ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF |
                                                           POSIX_SPAWN_SETSIGMASK) == 0;
#if defined(DOVRIN_HAVE_ADDCLOSEFROM)
  // Our own descriptors are close-on-exec already; this also keeps back
  // whatever our caller left open for us.
  ready = ready && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
  pid_t child = -1;
  if (ready) {
    int failure = ::posix_spawn(&child, path, &actions, &attributes, const_cast<char* const*>(argv),
                                environ);
    if (failure != 0) child = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return static_cast<long>(child);
}

void wait_for_any_child() {
  int status;
  while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
  }
}

bool change_directory(const char* path) { return ::chdir(path) == 0; }

bool current_directory(char* path, std::size_t size) { return ::getcwd(path, size) != nullptr; }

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
  if (fd >= 0) {
    file.reset(fd);
    return create_result::created;
  }
  return failure == EEXIST ? create_result::exists : create_result::failed;
}

bool sync_current_directory() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = sync_handle(fd);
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

// Pipes and programs on POSIX: pipe2 (or pipe and fcntl), posix_spawn with
// the pipe's read end put on the child's descriptor 0 on the child's side
// of the start, a write end of our own that never blocks, so a message is
// fed with poll and an end request's grace can be kept, waitid and waitpid,
// kill. Calls that some systems lack (pipe2, F_SETPIPE_SZ,
// posix_spawn_file_actions_addclosefrom_np and _addfchdir_np) are detected
// by the build, each with a fallback that keeps the behaviour; no system is
// recognised by its name.
#include "platform/programs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/end_requests.h"
#include "platform/posix/descriptors.h"
#include "platform/process.h"

extern char** environ;

namespace dovrin::platform {

namespace {

using posix::fd_of;

// A relative program path is the program search's name for one found
// through a relative PATH element: it is taken from the start directory's
// descriptor, never from a name, which a neighbour who may rename a
// directory above it could make lead elsewhere.
bool from_start_directory(const char* path) { return path[0] != '/'; }

pid_t spawn(const char* path, char* const* argv, const handle& input, const handle* error) {
  const int start_fd = posix::start_directory_descriptor();
  if (from_start_directory(path) && start_fd < 0) return -1;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (::posix_spawnattr_init(&attributes) != 0) return -1;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return -1;
  }
  end_requests::guard held;
  // A request held while the last body went in ends the run before any
  // further mailer starts.
  end_if_requested();
  // What we ignore for ourselves the mailer must not inherit: a mailer
  // writing to a vanished peer or past a size limit would carry on blind.
  // Blocked would be as blind as ignored, and a block is inherited too.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t mask = posix::mask_outside_guard();
  sigdelset(&mask, SIGPIPE);
  sigdelset(&mask, SIGXFSZ);
  bool ready =
      ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      ::posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
      // A group of its own, led by the mailer: a script's children, or a
      // reader the mailer forks, go with it when the group is killed.
      ::posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
      ::posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0;
  // The child's side of the start puts the pipe on its standard input,
  // and a given error file on its standard error; our own descriptors 0
  // and 2 stay as they are.
  ready = ready && ::posix_spawn_file_actions_adddup2(&actions, fd_of(input), 0) == 0;
  if (error != nullptr) {
    ready = ready && ::posix_spawn_file_actions_adddup2(&actions, fd_of(*error), 2) == 0;
  }
#if defined(DOVRIN_HAVE_ADDFCHDIR)
  // The child enters the start directory through our descriptor, then
  // runs the program by its name there.
  if (from_start_directory(path)) {
    ready = ready && ::posix_spawn_file_actions_addfchdir_np(&actions, start_fd) == 0;
  }
#endif
#if defined(DOVRIN_HAVE_ADDCLOSEFROM)
  // Our own descriptors are close-on-exec already; this also keeps back
  // whatever our caller left open for us.
  ready = ready && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
  pid_t child = -1;
#if !defined(DOVRIN_HAVE_ADDFCHDIR)
  // Without a change of directory on the child's side, we enter the start
  // directory for the moment of the start, through its descriptor, and go
  // back through one on where we were. With end requests held off, no
  // handler can remove a file by its relative name meanwhile.
  int back = -1;
  if (ready && from_start_directory(path)) {
    back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ready = back >= 0 && ::fchdir(start_fd) == 0;
  }
#endif
  if (ready) {
    if (::posix_spawn(&child, path, &actions, &attributes, argv, environ) != 0) child = -1;
  }
#if !defined(DOVRIN_HAVE_ADDFCHDIR)
  if (back >= 0) {
    // Where we were is open: going back cannot fail for want of a name.
    if (::fchdir(back) != 0 && child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      child = -1;
    }
    ::close(back);
  }
#endif
  if (child > 0) {
    // Where the start returns before the child has made its group, this
    // makes it; where it has already run the program, the call is refused
    // and the group is there.
    ::setpgid(child, child);
    // Noted before an end request can be taken, so there is no moment when
    // a started mailer could be left with part of a body.
    end_requests::note_unfinished(child, child);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return child;
}

}  // namespace

// A process id holds nothing of the system's until it is waited for; a
// mailer never collected is reaped by whoever inherits it when we end.
void release_process(native_value value) { end_requests::forget_unfinished(value); }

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
  // Our end alone, a description of its own: the reader's stays blocking.
  // A write that would wait comes back, so the writer can look at the
  // clock and at an end request while a mailer is slow to read.
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    ends.read_end.reset();
    ends.write_end.reset();
    return false;
  }
  return true;
}

search_rules program_search_rules() { return {':', ""}; }

const char* default_program_path() {
  static char path[1024];
  if (path[0] == '\0') {
    std::size_t needed = ::confstr(_CS_PATH, path, sizeof path);
    if (needed == 0 || needed > sizeof path) std::strcpy(path, "/bin:/usr/bin");
  }
  return path;
}

bool program_file_exists(const char* path) {
  struct stat info;
  if (!from_start_directory(path)) return ::stat(path, &info) == 0;
  const int start_fd = posix::start_directory_descriptor();
  return start_fd >= 0 && ::fstatat(start_fd, path, &info, 0) == 0;
}

child_process start_program(const char* path, const char* const* argv, handle input,
                            const handle* error) {
  pid_t child = spawn(path, const_cast<char* const*>(argv), input, error);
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

namespace {

long long monotonic_milliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// While nothing is held, a full pipe is waited on in slices of this length,
// so a request that comes just before the wait is seen within one.
constexpr int feed_slice_milliseconds = 1000;

}  // namespace

feed_result feed_mailer(const handle& input, const void* data, std::size_t size,
                        unsigned grace_milliseconds) {
  feed_result fed;
  const int fd = fd_of(input);
  const char* bytes = static_cast<const char*>(data);
  long long last_taken = monotonic_milliseconds();
  bool seen_held = false;
  while (fed.written < size) {
    const ssize_t n = ::write(fd, bytes + fed.written, size - fed.written);
    if (n > 0) {
      fed.written += static_cast<std::size_t>(n);
      last_taken = monotonic_milliseconds();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EPIPE once the reader has gone, EIO, ENOSPC: what went in is all.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    int timeout = feed_slice_milliseconds;
    if (end_requests::request_held()) {
      const long long now = monotonic_milliseconds();
      // The grace counts from the request, or from the last byte taken
      // after it, whichever is later.
      if (!seen_held) {
        seen_held = true;
        last_taken = now;
      }
      const long long left = last_taken + grace_milliseconds - now;
      if (left <= 0) {
        fed.stalled = true;
        break;
      }
      timeout = static_cast<int>(left < timeout ? left : timeout);
    }
    struct pollfd ready {};
    ready.fd = fd;
    ready.events = POLLOUT;
    // Interrupted, timed out or ready: the write above tells which.
    if (::poll(&ready, 1, timeout) < 0 && errno != EINTR) break;
  }
  return fed;
}

namespace {

child_end end_of(int status) {
  if (WIFEXITED(status))
    return {child_end::kind::exited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
  if (WIFSIGNALED(status))
    return {child_end::kind::signalled, static_cast<std::uint32_t>(WTERMSIG(status))};
  return {};
}

child_end end_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return {child_end::kind::exited, static_cast<std::uint32_t>(info.si_status)};
    case CLD_KILLED:
    case CLD_DUMPED:
      return {child_end::kind::signalled, static_cast<std::uint32_t>(info.si_status)};
    default:
      return {};
  }
}

}  // namespace

int wait_for_any_child(std::span<child_process> children, child_end& end, wait_mode mode) {
  const int options = WEXITED | WNOWAIT | (mode == wait_mode::no_block ? WNOHANG : 0);
  for (;;) {
    // An ended child is only looked at here and collected once it is off
    // the list an end request kills: once collected, its identifier may be
    // given to any other process, which the request would then kill.
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, options) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const pid_t pid = ended.si_pid;
    if (pid == 0) return -1;  // no_block, and none has ended
    end_requests::forget_unfinished(pid);
    int status;
    pid_t collected;
    do {
      collected = ::waitpid(pid, &status, 0);
    } while (collected < 0 && errno == EINTR);
    if (collected != pid) continue;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].native() != pid) continue;
      end = end_of(status);
      return static_cast<int>(i);
    }
    // Not one of these: no other child of ours can be running, but should
    // one be, it is collected and the wait goes on.
  }
}

bool child_has_ended(const child_process& child, child_end& end) {
  if (child.native() <= 0) return false;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(child.native()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  if (result != 0 || info.si_pid == 0) return false;
  end = end_of(info);
  return true;
}

bool wait_for_child_end(const child_process& child, unsigned milliseconds, child_end& end) {
  const long long until = monotonic_milliseconds() + milliseconds;
  for (;;) {
    if (child_has_ended(child, end)) return true;
    const long long left = until - monotonic_milliseconds();
    if (left <= 0) return false;
    // Short steps: a mailer that ends soon is not kept waiting for.
    struct timespec step {};
    step.tv_nsec = (left < 10 ? left : 10) * 1000000L;
    ::nanosleep(&step, nullptr);
  }
}

void kill_mailer(const child_process& child) {
  const native_value pid = child.native();
  if (pid <= 0) return;
  // Not yet collected, so the id is still this mailer's, a zombie at the
  // worst, which the signal leaves as it ended. SIGKILL is pending before
  // kill returns, and no system call of the mailer gets back to its own
  // code with it pending, so the end of input that the caller's close
  // brings next is never acted upon; the same for every process in its
  // group. Taken off the end request's list only after the kill: a request
  // in between must still find it there.
  end_requests::kill_group(pid, end_requests::group_of(pid));
  end_requests::forget_unfinished(pid);
}

}  // namespace dovrin::platform

// The process on POSIX: its preparation and end, and the end requests
// (SIGTERM, SIGHUP, SIGINT) with what this layer does for them: block
// them around a change of the shared record, kill a mailer, remove a
// file, and end by the request's own default action.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/end_requests.h"
#include "platform/posix/descriptors.h"

extern char** environ;

namespace dovrin::platform {

namespace {

constexpr int end_request_signals[] = {SIGTERM, SIGHUP, SIGINT};

// The guard's own state; the main thread alone makes guards.
int guard_depth = 0;
sigset_t mask_before_guard;

extern "C" void on_end_request(int signal_number) { end_requests::request_arrived(signal_number); }

void install_end_request_handlers() {
  for (int s : end_request_signals) {
    struct sigaction current;
    if (::sigaction(s, nullptr, &current) != 0) continue;
    // A request our caller chose to ignore (nohup) stays ignored: without
    // us it would not have ended the run either.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_end_request;
    sigemptyset(&action.sa_mask);
    for (int other : end_request_signals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(s, &action, nullptr);
  }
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

}  // namespace

namespace end_requests {

guard::guard() {
  if (guard_depth++ > 0) return;
  sigset_t block;
  sigemptyset(&block);
  for (int s : end_request_signals) sigaddset(&block, s);
  ::pthread_sigmask(SIG_BLOCK, &block, &mask_before_guard);
}

guard::~guard() {
  if (--guard_depth > 0) return;
  ::pthread_sigmask(SIG_SETMASK, &mask_before_guard, nullptr);
}

void kill_group(native_value child, native_value) {
  if (child > 0) ::kill(static_cast<pid_t>(child), SIGKILL);
}

void remove_file(const char* name) { ::unlink(name); }

void end_by(int request) {
  // Back to the default action and unblocked (a handler runs with the end
  // requests blocked), so the request raised here ends the process at
  // once, with the wait status the caller would have seen without us.
  ::signal(request, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, request);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(request);
  for (;;) ::pause();
}

}  // namespace end_requests

const sigset_t& posix::mask_outside_guard() { return mask_before_guard; }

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

bool set_environment_value(const char* name, const char* value) {
  return ::setenv(name, value, 1) == 0;
}

unsigned long effective_user() { return static_cast<unsigned long>(::geteuid()); }

bool running_as_administrator() { return ::geteuid() == 0; }

bool user_name(unsigned long user, std::string& name) try {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int failure =
        ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found);
    if (failure == ERANGE && buffer.size() < 65536) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failure == EINTR) continue;
    if (failure != 0 || found == nullptr) return false;
    name = entry.pw_name;
    return true;
  }
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace dovrin::platform

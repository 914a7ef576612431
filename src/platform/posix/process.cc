// The process on POSIX: its preparation and end, and the end requests,
// with what this layer does for them: block them around a change of the
// shared record, kill a mailer's process group, remove a file, and end by
// a signal's own default action.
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

// Every catchable signal whose default action ends the process, by the
// system's own numbers; the real-time ones are added where the set is
// made. SIGPIPE and SIGXFSZ are left out: we ignore them, so a write
// comes back short instead. SIGKILL and SIGSTOP cannot be caught.
constexpr int fixed_end_request_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGXCPU, SIGVTALRM, SIGPROF, SIGTRAP, SIGSYS,
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGLOST) && (!defined(SIGPWR) || SIGLOST != SIGPWR)
    SIGLOST,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// Faults of our own: the code that raised one cannot be trusted to write
// on.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

sigset_t end_request_set;

// The guard's own state; the main thread alone makes guards.
int guard_depth = 0;
sigset_t mask_before_guard;

template <typename Each>
void for_each_end_request(Each each) {
  for (int s : fixed_end_request_signals) each(s);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) each(s);
#endif
}

extern "C" void on_end_request(int signal_number) {
  const int saved_errno = errno;
  end_requests::request_arrived(signal_number);
  // Held: the interrupted call goes on (or is retried where it is made).
  errno = saved_errno;
}

extern "C" void on_fault(int signal_number) { end_requests::fault_arrived(signal_number); }

void install_handlers() {
  sigemptyset(&end_request_set);
  for_each_end_request([](int s) { sigaddset(&end_request_set, s); });
  for_each_end_request([](int s) {
    struct sigaction current;
    if (::sigaction(s, nullptr, &current) != 0) return;
    // A request our caller chose to ignore (nohup) stays ignored: without
    // us it would not have ended the run either.
    if (current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_end_request;
    // One request at a time: the handler's reading of the record is not
    // interrupted by another. SA_RESTART: a held request lets the write it
    // interrupted go on.
    action.sa_mask = end_request_set;
    action.sa_flags = SA_RESTART;
    ::sigaction(s, &action, nullptr);
  });
  for (int s : fault_signals) {
    struct sigaction action {};
    action.sa_handler = on_fault;
    action.sa_mask = end_request_set;
    // A fault inside the handler itself ends us by the default action.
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
  ::pthread_sigmask(SIG_BLOCK, &end_request_set, &mask_before_guard);
}

guard::~guard() {
  if (--guard_depth > 0) return;
  ::pthread_sigmask(SIG_SETMASK, &mask_before_guard, nullptr);
}

void kill_group(native_value child, native_value group) {
  // The whole group: a mailer that is a script, or that hands its input
  // to a process of its own, must lose that reader too. The leader on its
  // own as well, in case it could not be made a group's leader.
  if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
  if (child > 0) ::kill(static_cast<pid_t>(child), SIGKILL);
}

// A process group is nothing to give back.
void release_group(native_value) {}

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
  // A default action that does not end us (a stop) leaves us here: go on
  // ending by the strongest one.
  for (;;) ::raise(SIGKILL);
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
  posix::record_start_directory();
  install_handlers();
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

// The process on POSIX: its preparation and end, and the end requests,
// with what this layer does for them: block them around a change of the
// shared record, kill a mailer's process group, remove a file, name a
// signal and log a line from a handler, and end by a signal's own default
// action.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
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
// on. Sent by another process (a watchdog, `timeout -s ABRT`), the same
// signals are end requests like any other.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Every end request and every fault signal: what a guard blocks and a
// handler runs with blocked. A fault of our own raised inside a guard (a
// handful of system calls there) ends us by its default action: the
// system does not deliver a blocked fault.
sigset_t held_off_set;

// The local time's distance from UTC, taken when the process is prepared,
// for a log line sent from a handler, which cannot ask for it.
long utc_offset_seconds = 0;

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

// True when another process sent the signal: si_code is SI_USER, SI_QUEUE
// or SI_TKILL then, with the sender's identifier, and a code of the
// kernel's own for a fault of ours. abort() sends itself SIGABRT the same
// way, so our own identifier marks a fault.
bool sent_from_outside(const siginfo_t* info) {
  if (info == nullptr) return false;
  bool sent = info->si_code == SI_USER || info->si_code == SI_QUEUE;
#if defined(SI_TKILL)
  sent = sent || info->si_code == SI_TKILL;
#endif
  return sent && info->si_pid != ::getpid();
}

void install_fault_handler(int signal_number);

extern "C" void on_fault(int signal_number, siginfo_t* info, void*) {
  if (!sent_from_outside(info)) end_requests::fault_arrived(signal_number);
  const int saved_errno = errno;
  // Held: the handler went back to the default action on entry, for a
  // fault inside it; it is put back for the next one.
  install_fault_handler(signal_number);
  end_requests::request_arrived(signal_number);
  errno = saved_errno;
}

void install_fault_handler(int signal_number) {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_mask = held_off_set;
  // A fault inside the handler itself ends us by the default action: the
  // handler is gone by then, and the fault is blocked.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

void install_handlers() {
  sigemptyset(&held_off_set);
  for_each_end_request([](int s) { sigaddset(&held_off_set, s); });
  for (int s : fault_signals) sigaddset(&held_off_set, s);
  for_each_end_request([](int s) {
    struct sigaction current;
    if (::sigaction(s, nullptr, &current) != 0) return;
    // A request our caller chose to ignore (nohup) stays ignored: without
    // us it would not have ended the run either.
    if (current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_end_request;
    // One request at a time: the handler's reading of the record is not
    // interrupted by another. SA_RESTART: a held request lets the call it
    // interrupted go on.
    action.sa_mask = held_off_set;
    action.sa_flags = SA_RESTART;
    ::sigaction(s, &action, nullptr);
  });
  for (int s : fault_signals) install_fault_handler(s);
}

// Decimal digits of `n` at `out`, without the C library; the count.
unsigned put_number(unsigned long n, char* out) {
  char digits[24];
  unsigned count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (unsigned i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

// The moment `seconds` after the epoch, already moved to local time, in
// syslog's form "Mmm dd hh:mm:ss", from the civil calendar alone.
void put_timestamp(long long seconds, char (&stamp)[16]) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a date (the proleptic Gregorian calendar).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long of_era = days - era * 146097;
  const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long shifted_month = (5 * of_year + 2) / 153;
  const long long day = of_year - (153 * shifted_month + 2) / 5 + 1;
  const long long month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const int hour = static_cast<int>(rest / 3600);
  const int minute = static_cast<int>(rest / 60 % 60);
  const int second = static_cast<int>(rest % 60);
  for (int i = 0; i < 3; ++i) stamp[i] = months[(month - 1) * 3 + i];
  stamp[3] = ' ';
  stamp[4] = day < 10 ? ' ' : static_cast<char>('0' + day / 10);
  stamp[5] = static_cast<char>('0' + day % 10);
  stamp[6] = ' ';
  const int parts[] = {hour, minute, second};
  for (int i = 0; i < 3; ++i) {
    stamp[7 + 3 * i] = static_cast<char>('0' + parts[i] / 10);
    stamp[8 + 3 * i] = static_cast<char>('0' + parts[i] % 10);
    if (i < 2) stamp[9 + 3 * i] = ':';
  }
  stamp[15] = '\0';
}

void note_utc_offset() {
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) utc_offset_seconds = local.tm_gmtoff;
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
  ::pthread_sigmask(SIG_BLOCK, &held_off_set, &mask_before_guard);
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

void request_name(int request, char (&name)[request_name_size]) {
  const char word[] = "signal ";
  unsigned used = 0;
  for (const char* c = word; *c != '\0'; ++c) name[used++] = *c;
  used += put_number(static_cast<unsigned long>(request), name + used);
  name[used] = '\0';
}

// What syslog(3) would send, but by calls a handler may make (socket,
// connect, send, close; clock_gettime): "<PRI>Mmm dd hh:mm:ss
// dovrin[PID]: " and the line, one datagram, never waiting for a receiver
// that is full.
void log_line(const char* line) {
  static char datagram[64 + platform::end_request_text_size * 2];
  unsigned used = 0;
  auto put = [&used](const char* text) {
    while (*text != '\0' && used + 1 < sizeof datagram) datagram[used++] = *text++;
  };
  put("<");
  used += put_number(LOG_MAIL | LOG_WARNING, datagram + used);
  put(">");
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[16];
  put_timestamp(static_cast<long long>(now.tv_sec) + utc_offset_seconds, stamp);
  put(stamp);
  put(" dovrin[");
  used += put_number(static_cast<unsigned long>(::getpid()), datagram + used);
  put("]: ");
  put(line);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const char path[] = "/dev/log";
  for (unsigned i = 0; i < sizeof path; ++i) address.sun_path[i] = path[i];
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, datagram, used, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::close(fd);
}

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

const sigset_t& posix::held_off_signals() { return held_off_set; }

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
  note_utc_offset();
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

// The process on Win32: its preparation and end, and the end requests,
// which are console control events (Ctrl-C, Ctrl-Break, the console
// closed, logoff, shutdown). Their handler runs on a thread of its own
// that the system starts, so the guard around a change of the shared
// record is a lock the handler takes too. A request acted on at once ends
// the process from the handler's thread; a held one keeps the handler's
// thread watching the mailer being fed (console_events.h), and the main
// thread ends the process once the body is in or the mailer given up. A
// fault of our own (an exception nobody handles) goes the same way as on
// POSIX, through an unhandled-exception filter.
#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/end_requests.h"
#include "platform/streams.h"
#include "platform/win32/console_events.h"
#include "platform/win32/handles.h"

namespace dovrin::platform {

namespace {

using win32::handle_of;

SRWLOCK end_lock = SRWLOCK_INIT;
// The guard's nesting; the main thread alone makes guards.
int guard_depth = 0;

win32::feed_watch the_feed;
HANDLE main_thread = nullptr;
// One handler's thread watches a held request's mailer; later events
// leave it to that one.
std::atomic<bool> watching{false};

// How often the watch looks at what the mailer took.
constexpr DWORD watch_step_milliseconds = 50;

// The request is held while a body goes in: the mailer may take its time,
// but once it takes nothing for the grace it is killed with its job, and
// the main thread's write, blocked on its full pipe, is cancelled.
void watch_the_feeding() {
  std::uint64_t last = the_feed.taken.load();
  ULONGLONG since = ::GetTickCount64();
  while (end_requests::any_unfinished()) {
    ::Sleep(watch_step_milliseconds);
    const std::uint64_t now_taken = the_feed.taken.load();
    const ULONGLONG now = ::GetTickCount64();
    if (now_taken != last) {
      last = now_taken;
      since = now;
      continue;
    }
    if (now - since < the_feed.grace_milliseconds.load()) continue;
    the_feed.stalled.store(true);
    end_requests::kill_unfinished();
    if (main_thread != nullptr) ::CancelSynchronousIo(main_thread);
    return;
  }
}

// Requests are passed to the shared record as the event's number plus one
// (never 0, which means none); faults as their exception code, which has
// its top bit set and so is negative as an int.
BOOL handle_console_event(DWORD event) {
  const int request = static_cast<int>(event) + 1;
  ::AcquireSRWLockExclusive(&end_lock);
  end_requests::request_arrived(request);
  ::ReleaseSRWLockExclusive(&end_lock);
  // Held. While a body goes in, the first request's thread watches it.
  if (end_requests::held_request() == request && !watching.exchange(true)) {
    watch_the_feeding();
  }
  // For Ctrl-C and Ctrl-Break the event is handled and the run goes on to
  // the end of the body; for the console closing, a logoff or a shutdown
  // the system ends the process as soon as the handler returns, so the
  // handler stays until the main thread ends it (the system's own time
  // limit still applies).
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  for (;;) ::Sleep(INFINITE);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  end_requests::fault_arrived(static_cast<int>(exception->ExceptionRecord->ExceptionCode));
}

}  // namespace

BOOL WINAPI win32::console_event(DWORD event) { return handle_console_event(event); }

win32::feed_watch& win32::current_feed() { return the_feed; }

void win32::note_main_thread() {
  HANDLE self = ::GetCurrentProcess();
  if (main_thread == nullptr && !::DuplicateHandle(self, ::GetCurrentThread(), self, &main_thread,
                                                   0, FALSE, DUPLICATE_SAME_ACCESS)) {
    main_thread = nullptr;
  }
}

namespace end_requests {

guard::guard() {
  if (guard_depth++ == 0) ::AcquireSRWLockExclusive(&end_lock);
}

guard::~guard() {
  if (--guard_depth == 0) ::ReleaseSRWLockExclusive(&end_lock);
}

void kill_group(native_value child, native_value group) {
  // The job holds every process the mailer started; the mailer on its own
  // too, in case it could not be put in one.
  if (group != no_value) ::TerminateJobObject(handle_of(group), STATUS_CONTROL_C_EXIT);
  ::TerminateProcess(handle_of(child), STATUS_CONTROL_C_EXIT);
}

// Closing the job's handle leaves its processes running.
void release_group(native_value group) { ::CloseHandle(handle_of(group)); }

// Opened with FILE_SHARE_DELETE, so it goes even while our handle on it
// is open; the name is free again once the process has ended.
void remove_file(const char* name) { ::DeleteFileA(name); }

void request_name(int request, char (&name)[request_name_size]) {
  const char* text = nullptr;
  switch (request - 1) {
    case CTRL_C_EVENT:
      text = "Ctrl-C";
      break;
    case CTRL_BREAK_EVENT:
      text = "Ctrl-Break";
      break;
    case CTRL_CLOSE_EVENT:
      text = "the console's closing";
      break;
    case CTRL_LOGOFF_EVENT:
      text = "a logoff";
      break;
    case CTRL_SHUTDOWN_EVENT:
      text = "a shutdown";
      break;
  }
  if (text != nullptr) {
    std::snprintf(name, sizeof name, "%s", text);
  } else if (request < 0) {
    std::snprintf(name, sizeof name, "exception 0x%08lX", static_cast<unsigned long>(request));
  } else {
    std::snprintf(name, sizeof name, "console event %d", request - 1);
  }
}

// The handler runs on a thread of its own, where the event log may be
// written as from anywhere else.
void log_line(const char* line) { log_for_operator(log_level::warning, line); }

// A console event ends the process with the status the system's own
// handler would have given it; a fault with its exception code.
void end_by(int request) {
  ::ExitProcess(request < 0 ? static_cast<UINT>(request) : STATUS_CONTROL_C_EXIT);
}

}  // namespace end_requests

void prepare_process() {
  // A standard handle we were started without is given the null device, so
  // every mailer gets a working one and none of our own handles is ever
  // taken for it.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE current = ::GetStdHandle(which);
    DWORD flags;
    if (current != nullptr && current != INVALID_HANDLE_VALUE &&
        ::GetHandleInformation(current, &flags)) {
      continue;
    }
    HANDLE null_device = ::CreateFileA(
        "NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) ::SetStdHandle(which, null_device);
  }
  win32::note_main_thread();
  ::SetConsoleCtrlHandler(win32::console_event, TRUE);
  ::SetUnhandledExceptionFilter(on_unhandled_exception);
}

void end_process(int status) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(status));
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

const char* environment_value(const char* name) {
  // A copy of the block taken once and kept: the values handed out stay
  // valid, and the first entry of a name is the one that counts, as it is
  // for the system's own lookup. Names are matched as Windows matches
  // them, whatever their letter case; the names asked for are ASCII.
  static const char* block = ::GetEnvironmentStringsA();
  if (block == nullptr) return nullptr;
  std::size_t length = std::strlen(name);
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    // Hidden entries such as "=C:=C:\dir" start with their "=".
    const char* equals = std::strchr(entry + 1, '=');
    if (equals == nullptr || static_cast<std::size_t>(equals - entry) != length) continue;
    bool match = true;
    for (std::size_t i = 0; i < length && match; ++i) {
      unsigned char a = static_cast<unsigned char>(entry[i]);
      unsigned char b = static_cast<unsigned char>(name[i]);
      if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
      match = a == b;
    }
    if (match) return equals + 1;
  }
  return nullptr;
}

bool set_environment_value(const char* name, const char* value) {
  return ::SetEnvironmentVariableA(name, value) != 0;
}

// No user numbers here: every file reads as owned by 0, which is who we
// are, so a program is always started as ourselves.
unsigned long effective_user() { return 0; }

bool running_as_administrator() { return false; }

bool user_name(unsigned long, std::string&) { return false; }

}  // namespace dovrin::platform

// The process on Win32: its preparation and end, and the end requests,
// which are console control events (Ctrl-C, Ctrl-Break, the console
// closed, logoff, shutdown). Their handler runs on a thread of its own
// that the system starts, so the guard around a change of the shared
// record is a lock, which the handler takes and never gives back: from
// then on no mailer is started and no file is created, and the process
// ends from the handler's thread.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/end_requests.h"
#include "platform/win32/handles.h"

namespace dovrin::platform {

namespace {

using win32::handle_of;

SRWLOCK end_lock = SRWLOCK_INIT;
// The guard's nesting; the main thread alone makes guards.
int guard_depth = 0;

BOOL WINAPI on_console_event(DWORD) {
  ::AcquireSRWLockExclusive(&end_lock);  // never released: see the top of this file
  end_requests::request_arrived(0);
}

}  // namespace

namespace end_requests {

guard::guard() {
  if (guard_depth++ == 0) ::AcquireSRWLockExclusive(&end_lock);
}

guard::~guard() {
  if (--guard_depth == 0) ::ReleaseSRWLockExclusive(&end_lock);
}

void kill_group(native_value child, native_value) {
  ::TerminateProcess(handle_of(child), STATUS_CONTROL_C_EXIT);
}

// Opened with FILE_SHARE_DELETE, so it goes even while our handle on it
// is open; the name is free again once the process has ended.
void remove_file(const char* name) { ::DeleteFileA(name); }

// The status the system's own handler ends a process with on a console
// event, so the caller sees what it would have seen without us.
void end_by(int) { ::ExitProcess(STATUS_CONTROL_C_EXIT); }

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
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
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

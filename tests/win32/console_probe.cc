// dovrin.exe's logic with a console event sent as the system sends one:
// the layer's handler routine called from a thread of this program while
// the main thread runs dovrin_main, at a moment the thread has seen
// reached. PROBE_MODE chooses it:
//   written_on  Ctrl-Break once a mailer holds in the middle of its body
//               (RMAIL_HOLD_AFTER); the mailer is released once the request
//               is held, and must get its whole body before the run ends
//   stalled     the same, but the mailer is never released: after the
//               grace its job must be killed and the run end
//   saving      Ctrl-Break while the rest of a broken batch is being
//               written (this program feeds standard input through a
//               pipe, half of it, then waits for the file): the file must
//               go
// The process ends as the handler makes it end; the caller (a process test)
// looks at the exit code (0xC000013A), the mailers' records and Errors.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "intake/batch_reader.h"
#include "platform/process.h"
#include "platform/win32/console_events.h"

namespace {

std::string variable(const char* name) {
  char value[4096];
  DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

bool any_entry(const std::string& dir, const char* pattern) {
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((dir + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

// At most 60 s.
template <typename Condition>
void wait_until(Condition condition) {
  for (int i = 0; i < 6000 && !condition(); ++i) ::Sleep(10);
}

void write_all(HANDLE to, const std::string& bytes) {
  DWORD wrote = 0;
  ::WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
}

}  // namespace

int main() {
  const std::string mode = variable("PROBE_MODE");
  const std::string records = variable("RMAIL_RECORD_DIR");
  std::thread acting;
  std::thread handler;
  if (mode == "written_on" || mode == "stalled") {
    acting = std::thread([&] {
      wait_until([&] { return any_entry(records, "holding-*"); });
      if (mode == "stalled") {
        dovrin::platform::win32::console_event(CTRL_BREAK_EVENT);
        return;
      }
      // The handler's thread stays in the handler while it watches.
      handler = std::thread([] { dovrin::platform::win32::console_event(CTRL_BREAK_EVENT); });
      wait_until([] { return dovrin::platform::end_request_held(); });
      const std::string release = variable("RMAIL_RELEASE");
      HANDLE made = ::CreateFileA(release.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (made != INVALID_HANDLE_VALUE) ::CloseHandle(made);
    });
  } else if (mode == "saving") {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 65536)) return 120;
    ::SetStdHandle(STD_INPUT_HANDLE, read_end);
    acting = std::thread([write_end] {
      write_all(write_end, "0000010 zzzz bad checksum\n");
      write_all(write_end, std::string(100000, 'r'));
      const std::string errors = variable("DOVRIN") + "\\Errors";
      wait_until([&] { return any_entry(errors, "Er*"); });
      dovrin::platform::win32::console_event(CTRL_BREAK_EVENT);
    });
  } else {
    return 121;
  }
  char program[] = "dovrin";
  char* argv[] = {program, nullptr};
  const int status = dovrin::dovrin_main(1, argv);
  // Only a run the request never ended gets here.
  acting.detach();
  if (handler.joinable()) handler.detach();
  return 100 + status;
}

// A Windows stand-in for rmail that records what it was given: one
// directory per call below %RMAIL_RECORD_DIR%, named by its process id,
// holding
//   argv     the C runtime's own split of the command line, each word
//            followed by a NUL byte (argv[0] included)
//   input    every byte read from standard input, up to its end
//   cwd      the current directory
//   handles  for %RMAIL_PROBE_HANDLE% (a handle value in decimal) and for
//            the standard input, output and error handles: "valid" or
//            "invalid" each, one line apiece
//   program  the full name of the stand-in's file that ran
//   started  the process's creation time (FILETIME, decimal)
//   done     empty, written last, once everything else is in place
// Its behaviour follows the environment, which dovrin passes on unchanged:
//   RMAIL_READ_LIMIT=N   read at most N bytes, then exit without the rest
//   RMAIL_HOLD=path      after reading, do not exit until `path` exists
//                        (at most 60 s)
//   RMAIL_EXIT_STATUS=N  the exit code, any 32-bit value
//   RMAIL_ERROR_TEXT=t   write t to standard error before exiting
//   RMAIL_READER_CHILD=1 hand everything to a copy of itself, as a mailer
//                        that starts its reader does: the copy (without
//                        this variable) inherits the standard handles and
//                        does all of the above; this process writes its id
//                        into reader-<own id> below %RMAIL_RECORD_DIR%,
//                        waits for it and exits with its code
//   RMAIL_HOLD_AFTER=N   once N bytes are read, write the count into
//                        holding-<own id> below %RMAIL_RECORD_DIR% and read
//                        no more until %RMAIL_RELEASE% exists (at most 60 s)
//   RMAIL_ONLY_FOR=word  the switches above apply only to a call whose first
//                        address is that word; every other call records as
//                        usual and exits 0
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

std::string variable(const char* name) {
  char value[4096];
  DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// A behaviour switch, as it applies to this call.
bool switches_apply = true;
std::string setting(const char* name) { return switches_apply ? variable(name) : std::string(); }

void wait_for(const std::string& path) {
  for (int i = 0; i < 6000 && ::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    ::Sleep(10);
  }
}

void put(const std::string& dir, const char* name, const std::string& data) {
  std::string path = dir + "\\" + name;
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ::ExitProcess(90);
  DWORD wrote = 0;
  if (!data.empty() &&
      (!::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr) ||
       wrote != data.size())) {
    ::ExitProcess(91);
  }
  ::CloseHandle(file);
}

bool handle_valid(HANDLE h) {
  DWORD flags = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags);
}

}  // namespace

// Starts a copy of this program on the same command line and standard
// handles, and becomes nothing but its parent.
[[noreturn]] void hand_to_a_reader() {
  ::SetEnvironmentVariableA("RMAIL_READER_CHILD", nullptr);
  char program[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameA(nullptr, program, sizeof program);
  if (length == 0 || length >= sizeof program) ::ExitProcess(93);
  std::string line = ::GetCommandLineA();
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
    ::ExitProcess(94);
  }
  ::CloseHandle(started.hThread);
  std::string base = variable("RMAIL_RECORD_DIR");
  if (!base.empty()) {
    put(base, ("reader-" + std::to_string(::GetCurrentProcessId())).c_str(),
        std::to_string(started.dwProcessId));
  }
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 95;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::ExitProcess(code);
}

int main(int argc, char** argv) {
  const std::string only_for = variable("RMAIL_ONLY_FOR");
  switches_apply = only_for.empty() || (argc > 1 && only_for == argv[1]);
  if (!setting("RMAIL_READER_CHILD").empty()) hand_to_a_reader();
  // What was inherited is looked at before anything of our own is opened.
  std::string handles;
  std::string probe = variable("RMAIL_PROBE_HANDLE");
  if (!probe.empty()) {
    HANDLE h = reinterpret_cast<HANDLE>(
        static_cast<std::intptr_t>(std::strtoll(probe.c_str(), nullptr, 10)));
    handles += std::string("probe ") + (handle_valid(h) ? "valid" : "invalid") + "\n";
  }
  for (auto [name, which] :
       {std::pair{"input", STD_INPUT_HANDLE}, std::pair{"output", STD_OUTPUT_HANDLE},
        std::pair{"error", STD_ERROR_HANDLE}}) {
    handles += std::string(name) + " " +
               (handle_valid(::GetStdHandle(which)) ? "valid" : "invalid") + "\n";
  }

  std::string words;
  for (int i = 0; i < argc; ++i) {
    words += argv[i];
    words += '\0';
  }

  char cwd[MAX_PATH * 4];
  DWORD cwd_length = ::GetCurrentDirectoryA(sizeof cwd, cwd);

  std::string limit_text = setting("RMAIL_READ_LIMIT");
  const std::string hold_after_text = setting("RMAIL_HOLD_AFTER");
  unsigned long long hold_after =
      hold_after_text.empty() ? ~0ull : std::strtoull(hold_after_text.c_str(), nullptr, 10);
  unsigned long long limit =
      limit_text.empty() ? ~0ull : std::strtoull(limit_text.c_str(), nullptr, 10);
  std::string input;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[65536];
  while (input.size() < limit) {
    if (input.size() >= hold_after) {
      // Tells the test how far it got, then keeps its writer waiting on a
      // full pipe for as long as the test needs.
      const std::string base = variable("RMAIL_RECORD_DIR");
      if (!base.empty()) {
        put(base, ("holding-" + std::to_string(::GetCurrentProcessId())).c_str(),
            std::to_string(input.size()));
      }
      wait_for(variable("RMAIL_RELEASE"));
      hold_after = ~0ull;
    }
    DWORD want = static_cast<DWORD>(
        std::min<unsigned long long>(sizeof buffer, std::min(limit, hold_after) - input.size()));
    DWORD got = 0;
    if (!::ReadFile(in, buffer, want, &got, nullptr) || got == 0) break;
    input.append(buffer, got);
  }

  std::string base = variable("RMAIL_RECORD_DIR");
  if (!base.empty()) {
    std::string dir = base + "\\" + std::to_string(::GetCurrentProcessId());
    if (!::CreateDirectoryA(dir.c_str(), nullptr)) return 92;
    put(dir, "argv", words);
    put(dir, "input", input);
    put(dir, "cwd", std::string(cwd, cwd_length < sizeof cwd ? cwd_length : 0));
    put(dir, "handles", handles);
    char program[MAX_PATH * 4];
    DWORD program_length = ::GetModuleFileNameA(nullptr, program, sizeof program);
    put(dir, "program", std::string(program, program_length < sizeof program ? program_length : 0));
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    put(dir, "started",
        std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                       created.dwLowDateTime));
    put(dir, "done", "");
  }

  std::string hold = setting("RMAIL_HOLD");
  if (!hold.empty()) wait_for(hold);
  const std::string error_text = setting("RMAIL_ERROR_TEXT");
  if (!error_text.empty()) {
    DWORD wrote = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), error_text.data(),
                static_cast<DWORD>(error_text.size()), &wrote, nullptr);
  }
  // The whole 32-bit exit code, an NTSTATUS such as 3221225477 (0xC0000005)
  // among them.
  std::string status = setting("RMAIL_EXIT_STATUS");
  ::ExitProcess(status.empty() ? 0 : static_cast<UINT>(std::strtoul(status.c_str(), nullptr, 10)));
}

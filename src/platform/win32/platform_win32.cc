// Win32 implementation of the platform layer. A `handle` and a
// `child_process` hold a HANDLE; INVALID_HANDLE_VALUE and null both come
// back from failed calls and both are stored as no_value. The ANSI calls
// throughout (see code_page.h); the pause is in pause_win32.cc.
//
// End requests are console control events (Ctrl-C, Ctrl-Break, the console
// closed, logoff, shutdown). Their handler runs on a thread of its own that
// the system starts, so what it undoes is guarded by one lock, which the
// handler takes and never gives back: from then on no mailer is started,
// no file is created, and the main thread waits there until the system's
// default handler, next in line, ends the process.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/code_page.h"
#include "platform/win32/command_line.h"
#include "platform/win32/directory_access.h"

namespace dovrin::platform {

namespace {

HANDLE handle_of(native_value value) { return reinterpret_cast<HANDLE>(value); }

native_value value_of(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? no_value : reinterpret_cast<native_value>(h);
}

// How long a killed mailer's end is awaited before the run goes on.
constexpr DWORD killed_mailer_wait_milliseconds = 5000;

// The largest piece one ReadFile or WriteFile is given.
constexpr DWORD largest_transfer = 1u << 30;

// --- What an end request must undo ----------------------------------------

SRWLOCK end_lock = SRWLOCK_INIT;

class end_requests_held {
 public:
  end_requests_held() { ::AcquireSRWLockExclusive(&end_lock); }
  ~end_requests_held() { ::ReleaseSRWLockExclusive(&end_lock); }
  end_requests_held(const end_requests_held&) = delete;
  end_requests_held& operator=(const end_requests_held&) = delete;
};

// Mailers whose input is not yet whole: the one in hand and, after a
// failed hand-off, postmaster's. The spare slots are for safety only.
HANDLE unfinished_mailers[4];

// The broken-batch file not yet flushed and closed, by its full name.
char partial_file[MAX_PATH + 1];
bool partial_file_set = false;

BOOL WINAPI on_console_event(DWORD) {
  ::AcquireSRWLockExclusive(&end_lock);  // never released: see the top of this file
  for (HANDLE mailer : unfinished_mailers) {
    if (mailer != nullptr) ::TerminateProcess(mailer, STATUS_CONTROL_C_EXIT);
  }
  // Opened with FILE_SHARE_DELETE, so it goes even while our handle on it
  // is open; the name is free again once the process has ended.
  if (partial_file_set) ::DeleteFileA(partial_file);
  // Not handled here: the system's own handler ends the process, with the
  // status the caller would have seen without us.
  return FALSE;
}

void note_unfinished(HANDLE process) {
  for (HANDLE& slot : unfinished_mailers) {
    if (slot == nullptr) {
      slot = process;
      return;
    }
  }
  unfinished_mailers[std::size(unfinished_mailers) - 1] = process;
}

void forget_unfinished(HANDLE process) {
  for (HANDLE& slot : unfinished_mailers) {
    if (slot == process) slot = nullptr;
  }
}

// --- Starting programs ----------------------------------------------------

// An inheritable duplicate of one of our handles, for the moment of a
// start: ours stay as they are, so no other start can inherit them.
class inheritable_copy {
 public:
  explicit inheritable_copy(HANDLE original) {
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, original, self, &copy_, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      copy_ = nullptr;
    }
  }
  ~inheritable_copy() {
    if (copy_ != nullptr) ::CloseHandle(copy_);
  }
  inheritable_copy(const inheritable_copy&) = delete;
  inheritable_copy& operator=(const inheritable_copy&) = delete;
  HANDLE get() const { return copy_; }

 private:
  HANDLE copy_ = nullptr;
};

class attribute_list {
 public:
  explicit attribute_list(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return;
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
  }
  ~attribute_list() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  attribute_list(const attribute_list&) = delete;
  attribute_list& operator=(const attribute_list&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts `application` with the command line `line`, `input` as its
// standard input and our standard output and error as its own, and
// nothing else of ours: the three go in an explicit list, and only what is
// in the list is inherited, however many inheritable handles the process
// holds (handles our own caller passed down to us among them).
child_process start(const char* application, std::string& line, handle input) try {
  if (!input.valid() || !win32::survives_code_page(application) ||
      !win32::survives_code_page(line)) {
    return {};
  }
  inheritable_copy in(handle_of(input.native()));
  inheritable_copy out(::GetStdHandle(STD_OUTPUT_HANDLE));
  inheritable_copy error(::GetStdHandle(STD_ERROR_HANDLE));
  if (in.get() == nullptr || out.get() == nullptr || error.get() == nullptr) return {};
  HANDLE inherited[] = {in.get(), out.get(), error.get()};
  attribute_list attributes(1);
  if (attributes.get() == nullptr ||
      !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
    return {};
  }
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = attributes.get();
  PROCESS_INFORMATION started{};
  // Noted under the lock, so there is no moment when a started mailer
  // could be left with part of a body by an end request.
  end_requests_held held;
  if (!::CreateProcessA(application, line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &started)) {
    return {};
  }
  ::CloseHandle(started.hThread);
  note_unfinished(started.hProcess);
  return child_process(value_of(started.hProcess));
} catch (const std::bad_alloc&) {
  return {};
}

// --- Directories ----------------------------------------------------------

// A directory held open for judging: while we hold it, with sharing that
// leaves out FILE_SHARE_DELETE, nobody can rename or remove it, so what is
// judged is what is entered.
class held_directory {
 public:
  held_directory(const char* path, bool refuse_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (refuse_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    handle_ =
        ::CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (refuse_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
      close();
      return;
    }
    volume_ = info.dwVolumeSerialNumber;
    index_ = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  ~held_directory() { close(); }
  held_directory(const held_directory&) = delete;
  held_directory& operator=(const held_directory&) = delete;

  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool same_as(const held_directory& other) const {
    return open() && other.open() && volume_ == other.volume_ && index_ == other.index_;
  }

 private:
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD volume_ = 0;
  unsigned long long index_ = 0;
};

// Enters `path` when the directory it names passes `rule`. The path is
// looked up twice, once to judge and once to enter; a link along it that
// changed in between is caught by comparing what was entered with what was
// judged, and we go back.
bool enter_judged(const char* path, bool refuse_links, win32::directory_rule rule) {
  if (path == nullptr || *path == '\0') return false;
  held_directory judged(path, refuse_links);
  if (!judged.open() || !win32::directory_allowed(judged.get(), rule)) return false;
  std::string before;
  if (!current_directory(before)) return false;
  if (!::SetCurrentDirectoryA(path)) return false;
  held_directory entered(".", false);
  if (entered.same_as(judged)) return true;
  ::SetCurrentDirectoryA(before.c_str());
  return false;
}

bool exists_by_attributes(const char* name) {
  return ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void close_native(native_value value) { ::CloseHandle(handle_of(value)); }

void release_process(native_value value) {
  {
    end_requests_held held;
    forget_unfinished(handle_of(value));
  }
  ::CloseHandle(handle_of(value));
}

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

void mark_input_complete(const child_process& child) {
  end_requests_held held;
  forget_unfinished(handle_of(child.native()));
}

void keep_saved_file() {
  end_requests_held held;
  partial_file_set = false;
}

long read_standard_input(char* buffer, std::size_t size) {
  // Straight from the handle, untranslated: the C runtime's text mode would
  // drop carriage returns and stop at byte 26 by rules of its own.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD want = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
  if (want == 0) return 0;
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(input, buffer, want, &got, nullptr)) {
      // A writer's empty write shows on a Windows pipe as a read of
      // nothing while the pipe stays open; at its end the read fails
      // instead. A pipe that cannot be asked (wine's view of a Unix pipe)
      // reads nothing only at its end, where reading again would spin.
      if (got == 0 && ::GetFileType(input) == FILE_TYPE_PIPE &&
          ::PeekNamedPipe(input, nullptr, 0, nullptr, nullptr, nullptr)) {
        continue;
      }
      return static_cast<long>(got);
    }
    DWORD failure = ::GetLastError();
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) return 0;
    return -1;
  }
}

void write_standard_error(const char* text, std::size_t size) {
  // Standard error is text on this system: each line ends in CR LF.
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  char out[512];
  std::size_t used = 0;
  auto flush = [&] {
    std::size_t done = 0;
    while (done < used) {
      DWORD wrote = 0;
      if (!::WriteFile(error, out + done, static_cast<DWORD>(used - done), &wrote, nullptr) ||
          wrote == 0) {
        break;
      }
      done += wrote;
    }
    used = 0;
  };
  for (std::size_t i = 0; i < size; ++i) {
    if (used + 2 > sizeof out) flush();
    if (text[i] == '\n') out[used++] = '\r';
    out[used++] = text[i];
  }
  flush();
}

void log_for_operator(log_level level, const char* line) {
  // The application event log, under the source "dovrin". Where the
  // service is not running, or the source cannot be registered, the line is
  // dropped.
  static HANDLE source = ::RegisterEventSourceA(nullptr, "dovrin");
  if (source == nullptr) return;
  // Room for the longest line the report forms, so the event holds it as
  // the system log would, cut only where the report cut it.
  char text[8300];
  std::snprintf(text, sizeof text, "dovrin[%lu]: %s", ::GetCurrentProcessId(), line);
  const char* strings[] = {text};
  ::ReportEventA(source,
                 level == log_level::warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                 0, nullptr, 1, 0, strings, nullptr);
}

bool create_pipe(pipe_ends& ends, std::size_t buffer_size) {
  // No security attributes: neither end is inheritable. A mailer gets its
  // read end through the list of handles it inherits, never by the flag.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, static_cast<DWORD>(buffer_size))) return false;
  ends.read_end.reset(value_of(read_end));
  ends.write_end.reset(value_of(write_end));
  return true;
}

std::size_t write_all(const handle& to, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    std::size_t left = size - done;
    DWORD piece = left < largest_transfer ? static_cast<DWORD>(left) : largest_transfer;
    DWORD wrote = 0;
    // ERROR_BROKEN_PIPE or ERROR_NO_DATA once the reader has gone,
    // ERROR_DISK_FULL: report what went in.
    if (!::WriteFile(handle_of(to.native()), next + done, piece, &wrote, nullptr) || wrote == 0) {
      break;
    }
    done += wrote;
  }
  return done;
}

bool sync_file(const handle& file) { return ::FlushFileBuffers(handle_of(file.native())) != 0; }

search_rules program_search_rules() { return {';', ".exe"}; }

// With PATH unset nothing is searched: Windows has no default path of its
// own, and the current directory (after a failure, Errors) is never taken
// in its place.
const char* default_program_path() { return nullptr; }

bool full_program_name(std::string_view directory, std::string_view file, std::string& name) try {
  std::string joined(directory);
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
  joined += file;
  if (joined.find('\0') != std::string::npos) return false;
  DWORD needed = ::GetFullPathNameA(joined.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::string full(needed, '\0');
  DWORD length = ::GetFullPathNameA(joined.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  name = std::move(full);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool program_file_exists(const char* path) { return exists_by_attributes(path); }

child_process start_program(const char* path, const char* const* argv, handle input) try {
  std::string line;
  if (!win32::program_command_line(argv, line)) return {};
  return start(path, line, std::move(input));
} catch (const std::bad_alloc&) {
  return {};
}

child_process start_command_file(const char* interpreter, const char* script,
                                 const char* const* argv, handle input) try {
  std::string line;
  if (!win32::command_file_line(interpreter, script, argv, line)) return {};
  return start(interpreter, line, std::move(input));
} catch (const std::bad_alloc&) {
  return {};
}

int wait_for_any_child(std::span<child_process> children, child_end& end) {
  HANDLE waited[MAXIMUM_WAIT_OBJECTS];
  int index_of[MAXIMUM_WAIT_OBJECTS];
  DWORD count = 0;
  for (std::size_t i = 0; i < children.size() && count < MAXIMUM_WAIT_OBJECTS; ++i) {
    if (!children[i].valid()) continue;
    waited[count] = handle_of(children[i].native());
    index_of[count] = static_cast<int>(i);
    ++count;
  }
  if (count == 0) return -1;
  DWORD result = ::WaitForMultipleObjects(count, waited, FALSE, INFINITE);
  if (result >= WAIT_OBJECT_0 + count) return -1;
  DWORD which = result - WAIT_OBJECT_0;
  DWORD code = 0;
  // No signals here: how a process ended is its exit code, an exception's
  // NTSTATUS among them.
  end = ::GetExitCodeProcess(waited[which], &code)
            ? child_end{child_end::kind::exited, static_cast<int>(code)}
            : child_end{};
  return index_of[which];
}

void kill_mailer(const child_process& child) {
  if (!child.valid()) return;
  HANDLE process = handle_of(child.native());
  // Termination only begins here and a thread may still finish a read: the
  // end is awaited, so the end of input that the caller's close brings next
  // meets a mailer that is gone. The bound keeps one stuck in the system
  // from holding the run for ever. A process that has ended already keeps
  // its own exit code: TerminateProcess refuses it.
  if (::TerminateProcess(process, ERROR_PROCESS_ABORTED)) {
    ::WaitForSingleObject(process, killed_mailer_wait_milliseconds);
  }
  end_requests_held held;
  forget_unfinished(process);
}

bool enter_trusted_directory(const char* path) {
  // "D:\spool" makes D: the current drive as well: Windows keeps one
  // current directory for the process, so the file lands in that
  // directory's Errors, never in a current directory left on another drive.
  return enter_judged(path, false, win32::directory_rule::trusted);
}

bool enter_private_directory(const char* name) {
  return enter_judged(name, true, win32::directory_rule::private_to_us);
}

bool current_directory_trusted() {
  held_directory here(".", false);
  return here.open() && win32::directory_allowed(here.get(), win32::directory_rule::trusted);
}

bool current_directory(std::string& path) try {
  DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return false;
  std::string buffer(needed, '\0');
  DWORD length = ::GetCurrentDirectoryA(needed, buffer.data());
  if (length == 0 || length >= needed) return false;
  buffer.resize(length);
  path = std::move(buffer);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool make_private_directory(const char* name) {
  win32::private_security security;
  if (!security.ready() || !::CreateDirectoryA(name, security.attributes())) return false;
  // Read back what the file system kept: one that cannot store a DACL
  // (FAT) or maps it to something else leaves a directory others can
  // change, which is not what was asked for, and it is removed again.
  bool kept;
  {
    held_directory made(name, true);
    kept =
        made.open() && win32::directory_allowed(made.get(), win32::directory_rule::private_to_us);
  }
  if (!kept) ::RemoveDirectoryA(name);
  return kept;
}

bool entry_exists(const char* name) {
  // Links are not followed: a dangling one is an entry too.
  return exists_by_attributes(name);
}

create_result create_private_file(const char* name, handle& file) {
  win32::private_security security;
  if (!security.ready()) return create_result::failed;
  char full[sizeof partial_file];
  DWORD length = ::GetFullPathNameA(name, sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return create_result::failed;
  end_requests_held held;
  // CREATE_NEW never replaces, truncates or follows anything already there.
  HANDLE created = ::CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) {
    DWORD failure = ::GetLastError();
    if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS)
      return create_result::exists;
    // A directory of that name refuses as "access denied".
    if (failure == ERROR_ACCESS_DENIED && exists_by_attributes(name)) return create_result::exists;
    return create_result::failed;
  }
  std::memcpy(partial_file, full, length + 1);
  partial_file_set = true;
  file.reset(value_of(created));
  return create_result::created;
}

bool sync_current_directory() {
  // A directory can be flushed only through a handle that may write to it;
  // where the file system offers no flush of a directory (FAT, or one that
  // refuses the handle), there is nothing more to do, and the entry is as
  // durable as the system makes it: NTFS journals its directory entries and
  // commits the journal when the file in it is flushed (sync_file).
  HANDLE here = ::CreateFileA(".", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (here == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_ACCESS_DENIED;
  bool flushed = ::FlushFileBuffers(here) != 0;
  DWORD failure = flushed ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(here);
  return flushed || failure == ERROR_INVALID_FUNCTION || failure == ERROR_NOT_SUPPORTED ||
         failure == ERROR_ACCESS_DENIED;
}

bool read_local_time(calendar_time& now) {
  // From the system's clock and time zone, not the C runtime's localtime,
  // which reads TZ by rules of its own.
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  now.year = local.wYear;
  now.month = local.wMonth;
  now.day = local.wDay;
  now.hour = local.wHour;
  now.minute = local.wMinute;
  now.second = local.wSecond;
  now.weekday = local.wDayOfWeek;
  return true;
}

}  // namespace dovrin::platform

// Pipes and programs on Win32: anonymous pipes, CreateProcessA with the
// pipe's read end as the child's standard input through an explicit list
// of inherited handles, a message fed in pieces the console handler's
// watch can count, WaitForMultipleObjects, TerminateProcess. The ANSI
// calls throughout (see code_page.h).
#include "platform/programs.h"

#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "platform/end_requests.h"
#include "platform/process.h"
#include "platform/win32/code_page.h"
#include "platform/win32/command_line.h"
#include "platform/win32/console_events.h"
#include "platform/win32/handles.h"

namespace dovrin::platform {

namespace {

using win32::handle_of;
using win32::value_of;

// How long a killed mailer's end is awaited before the run goes on.
constexpr DWORD killed_mailer_wait_milliseconds = 5000;

// The piece a mailer is fed at a time. A write to a full pipe returns only
// once the reader has made room for all of it, so a small piece shows the
// watch that a slow reader still reads.
constexpr DWORD feed_piece = 1024;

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
// standard input, our standard output as its own, `error_file` (or ours)
// as its standard error, and nothing else of ours: the three go in an
// explicit list, and only what is in the list is inherited, however many
// inheritable handles the process holds (handles our own caller passed
// down to us among them).
child_process start(const char* application, std::string& line, handle input,
                    const handle* error_file) try {
  if (!input.valid() || !win32::survives_code_page(application) ||
      !win32::survives_code_page(line)) {
    return {};
  }
  inheritable_copy in(handle_of(input.native()));
  inheritable_copy out(::GetStdHandle(STD_OUTPUT_HANDLE));
  inheritable_copy error(error_file != nullptr ? handle_of(error_file->native())
                                               : ::GetStdHandle(STD_ERROR_HANDLE));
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
  end_requests::guard held;
  // A request held while the last body went in ends the run before any
  // further mailer starts.
  end_if_requested();
  // Started suspended and put in a job of its own before it runs a single
  // instruction, so that killing the job kills whatever it starts too.
  // Where no job can be had (an old system inside a job that allows no
  // other), the mailer is killed on its own.
  HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  if (!::CreateProcessA(application, line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
    if (job != nullptr) ::CloseHandle(job);
    return {};
  }
  if (job != nullptr && !::AssignProcessToJobObject(job, started.hProcess)) {
    ::CloseHandle(job);
    job = nullptr;
  }
  if (::ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
    ::TerminateProcess(started.hProcess, ERROR_PROCESS_ABORTED);
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    if (job != nullptr) ::CloseHandle(job);
    return {};
  }
  ::CloseHandle(started.hThread);
  end_requests::note_unfinished(value_of(started.hProcess), value_of(job));
  return child_process(value_of(started.hProcess));
} catch (const std::bad_alloc&) {
  return {};
}

}  // namespace

void release_process(native_value value) {
  end_requests::forget_unfinished(value);
  ::CloseHandle(handle_of(value));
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

search_rules program_search_rules() { return {';', ".exe"}; }

// With PATH unset nothing is searched: Windows has no default path of its
// own, and the current directory (after a failure, Errors) is never taken
// in its place.
const char* default_program_path() { return nullptr; }

bool program_file_exists(const char* path) { return win32::exists_by_attributes(path); }

child_process start_program(const char* path, const char* const* argv, handle input,
                            const handle* error) try {
  std::string line;
  if (!win32::program_command_line(argv, line)) return {};
  return start(path, line, std::move(input), error);
} catch (const std::bad_alloc&) {
  return {};
}

child_process start_command_file(const char* interpreter, const char* script,
                                 const char* const* argv, handle input) try {
  std::string line;
  if (!win32::command_file_line(interpreter, script, argv, line)) return {};
  return start(interpreter, line, std::move(input), nullptr);
} catch (const std::bad_alloc&) {
  return {};
}

feed_result feed_mailer(const handle& input, const void* data, std::size_t size,
                        unsigned grace_milliseconds) {
  win32::feed_watch& watch = win32::current_feed();
  watch.grace_milliseconds.store(grace_milliseconds);
  const char* bytes = static_cast<const char*>(data);
  feed_result fed;
  while (fed.written < size) {
    const std::size_t left = size - fed.written;
    const DWORD piece = left < feed_piece ? static_cast<DWORD>(left) : feed_piece;
    DWORD wrote = 0;
    // ERROR_BROKEN_PIPE or ERROR_NO_DATA once the reader has gone;
    // ERROR_OPERATION_ABORTED when the watch gave the mailer up.
    if (!::WriteFile(handle_of(input.native()), bytes + fed.written, piece, &wrote, nullptr) ||
        wrote == 0) {
      break;
    }
    fed.written += wrote;
    watch.taken.fetch_add(wrote);
  }
  fed.stalled = watch.stalled.exchange(false);
  return fed;
}

int wait_for_any_child(std::span<child_process> children, child_end& end, wait_mode mode) {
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
  DWORD result =
      ::WaitForMultipleObjects(count, waited, FALSE, mode == wait_mode::block ? INFINITE : 0);
  if (result >= WAIT_OBJECT_0 + count) return -1;
  DWORD which = result - WAIT_OBJECT_0;
  DWORD code = 0;
  // No signals here: how a process ended is its exit code, an exception's
  // NTSTATUS among them.
  end = ::GetExitCodeProcess(waited[which], &code)
            ? child_end{child_end::kind::exited, static_cast<std::uint32_t>(code)}
            : child_end{};
  return index_of[which];
}

bool child_has_ended(const child_process& child, child_end& end) {
  if (!child.valid()) return false;
  HANDLE process = handle_of(child.native());
  if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  end = ::GetExitCodeProcess(process, &code)
            ? child_end{child_end::kind::exited, static_cast<std::uint32_t>(code)}
            : child_end{};
  return true;
}

bool wait_for_child_end(const child_process& child, unsigned milliseconds, child_end& end) {
  if (!child.valid()) return false;
  HANDLE process = handle_of(child.native());
  if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  end = ::GetExitCodeProcess(process, &code)
            ? child_end{child_end::kind::exited, static_cast<std::uint32_t>(code)}
            : child_end{};
  return true;
}

void kill_mailer(const child_process& child) {
  if (!child.valid()) return;
  HANDLE process = handle_of(child.native());
  const native_value group = end_requests::group_of(child.native());
  // Termination only begins here and a thread may still finish a read: the
  // end is awaited, so the end of input that the caller's close brings next
  // meets a mailer that is gone. The bound keeps one stuck in the system
  // from holding the run for ever. A process that has ended already keeps
  // its own exit code: TerminateProcess refuses it. What the mailer started
  // goes with its job.
  if (group != no_value) ::TerminateJobObject(handle_of(group), ERROR_PROCESS_ABORTED);
  if (::TerminateProcess(process, ERROR_PROCESS_ABORTED) || group != no_value) {
    ::WaitForSingleObject(process, killed_mailer_wait_milliseconds);
  }
  end_requests::forget_unfinished(child.native());
}

}  // namespace dovrin::platform

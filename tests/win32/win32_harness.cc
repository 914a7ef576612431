#include "win32/win32_harness.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace dovrin::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + " (error " + std::to_string(::GetLastError()) + ")");
}

// The root comes back without its trailing backslash, since callers append one themselves:
// "C:\Temp\" becomes "C:\Temp".
std::string temporary_root() {
  char path[MAX_PATH + 1];
  DWORD length = ::GetTempPathA(sizeof path, path);
  if (length == 0 || length > MAX_PATH) fail("GetTempPath");
  std::string root(path, length);
  while (!root.empty() && root.back() == '\\') root.pop_back();
  return root;
}

// Works depth first, because RemoveDirectory takes only an empty directory. Deletion results are
// ignored, so a file still in use stays behind without an error.
void remove_tree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      // Recursing into these two would loop forever or climb into the parent. In a do-while,
      // continue still evaluates the condition, so the search moves on.
      if (name == "." || name == "..") continue;
      std::string full = path + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(full);
      } else {
        ::SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(full.c_str());
      }
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryA(path.c_str());
}

// Shared by all scratch directories of this process; together with the process id it keeps their
// names apart, across threads too.
std::atomic<unsigned> scratch_count{0};

// The inherit flag lets a child receive the handle. The wide sharing mode lets read_file open the
// same file while the child is still writing to it.
HANDLE inheritable_file(const std::string& path, bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file =
      ::CreateFileA(path.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                    for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("open " + path);
  return file;
}

// The build names its files by their Unix paths, which wine shows on Z:.
std::string windows_form(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // The path has to be absolute: "/b/x.exe" becomes "Z:\b\x.exe".
  return "Z:" + path;
}

}  // namespace

std::string dovrin_path() { return windows_form(DOVRIN_TEST_BINARY); }
std::string dovrin_nopause_path() { return windows_form(DOVRIN_TEST_NOPAUSE_BINARY); }
std::string recording_rmail_path() { return windows_form(DOVRIN_TEST_RECORDING_RMAIL); }

scratch_dir::scratch_dir() : scratch_dir(temporary_root()) {}

// CreateDirectory fails on an existing name, so success means the directory is this object's own
// to remove. The counter advances on failure too, giving each of the 100 attempts a fresh name.
scratch_dir::scratch_dir(const std::string& parent) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = parent + "\\dovrin-test-" + std::to_string(::GetCurrentProcessId()) +
                            "-" + std::to_string(scratch_count++);
    if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  fail("no scratch directory below " + parent);
}

scratch_dir::~scratch_dir() { remove_tree(path_); }

std::string scratch_dir::operator/(const std::string& name) const { return path_ + "\\" + name; }

// What a run keeps between launch and wait(). The job handle covers dovrin and its descendants,
// the process handle dovrin alone.
struct dovrin_run::state {
  scratch_dir files;  // the run's own standard streams
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  int timeout_seconds = 60;
  std::chrono::steady_clock::time_point started;
  bool waited = false;
  run_result result;
};

namespace {

// What only a POSIX run can be asked for.
bool asks_for_posix(const run_options& o) {
  // 022 is the umask that counts as not asked for; any other value is refused here.
  return !o.args.empty() || o.input_through_pipe || o.test_feeds_input || !o.input_path.empty() ||
         o.umask != 022 || o.address_space_limit != 0 || o.file_size_limit != 0 ||
         !o.closed_fds.empty() || !o.prefix.empty();
}

}  // namespace

// The order matters: streams and probe exist before the launch so they can be inherited, and the
// process joins the job before its first instruction runs.
dovrin_run::dovrin_run(const run_options& options) : state_(new state) {
  if (asks_for_posix(options))
    throw std::runtime_error("a POSIX run option was set for a Win32 run");
  state_->timeout_seconds = options.timeout_seconds;
  state_->started = std::chrono::steady_clock::now();
  write_file(state_->files / "stdin", options.input);
  HANDLE in = inheritable_file(state_->files / "stdin", false);
  HANDLE out = inheritable_file(state_->files / "stdout", true);
  HANDLE error = inheritable_file(state_->files / "stderr", true);
  HANDLE probe = nullptr;
  environment env = options.env;
  if (!options.probe_handle_name.empty()) {
    // An inherited handle has the same value in the child, so the decimal number in the variable
    // is meaningful there.
    probe = high_inheritable_event();
    env.emplace_back(options.probe_handle_name,
                     std::to_string(reinterpret_cast<std::intptr_t>(probe)));
  }
  // CreateProcess wants NUL-ended entries and one more NUL at the end: A=1 and B=2 give
  // "A=1\0B=2\0\0". An empty environment still needs two NULs, hence the extra one below.
  std::string block;
  for (const auto& [name, value] : env) {
    block += name + "=" + value;
    block += '\0';
  }
  block += '\0';
  if (env.empty()) block += '\0';

  state_->job = ::CreateJobObjectA(nullptr, nullptr);
  if (state_->job == nullptr) fail("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last job handle kills whatever is still in the job, even when the test process
  // itself dies.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  // With null handles the output files still exist, so wait() can read them either way.
  startup.hStdOutput = options.without_output_handles ? nullptr : out;
  startup.hStdError = options.without_output_handles ? nullptr : error;
  PROCESS_INFORMATION started{};
  std::string line = "\"" + options.binary + "\"";
  // Started suspended, since a mailer launched before the job assignment would fall outside the
  // job and wait() would not see it.
  BOOL ok = ::CreateProcessA(
      options.binary.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, block.data(),
      options.cwd.empty() ? state_->files.path().c_str() : options.cwd.c_str(), &startup, &started);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(error);
  // The child has its own copy by now; one left open here would also pass to later children
  // started with inheritance on.
  if (probe != nullptr) ::CloseHandle(probe);
  if (!ok) fail("CreateProcess " + options.binary);
  if (!::AssignProcessToJobObject(state_->job, started.hProcess)) fail("AssignProcessToJobObject");
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);
  // Holding this handle keeps the process id from being reused, so pid() stays meaningful after
  // exit.
  state_->process = started.hProcess;
}

// An unfinished run is waited for here, which can take the full timeout plus the job's 20 seconds.
// Exceptions are swallowed because one leaving a destructor ends the program.
dovrin_run::~dovrin_run() {
  if (!state_->waited) {
    try {
      wait();
    } catch (...) {
    }
  }
  if (state_->process != nullptr) ::CloseHandle(state_->process);
  if (state_->job != nullptr) ::CloseHandle(state_->job);
}

long dovrin_run::pid() const { return static_cast<long>(::GetProcessId(state_->process)); }

// A zero timeout merely polls. Mailers still running in the job do not count.
bool dovrin_run::running() const {
  return !state_->waited && ::WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT;
}

std::string dovrin_run::error_output_so_far() const { return read_file(state_->files / "stderr"); }

run_result dovrin_run::wait() {
  if (state_->waited) return state_->result;
  // Set before the work, so the destructor does not repeat a wait that threw.
  state_->waited = true;
  // The bound counts from this call, not from the launch: 60 seconds become 60000 milliseconds.
  const DWORD bound = static_cast<DWORD>(state_->timeout_seconds) * 1000;
  if (::WaitForSingleObject(state_->process, bound) == WAIT_TIMEOUT) {
    // Termination is asynchronous, hence the second wait before the exit code is read.
    state_->result.timed_out = true;
    ::TerminateProcess(state_->process, 255);
    ::WaitForSingleObject(state_->process, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(state_->process, &code);
  state_->result.status = code;
  // Taken before the mailers are waited for, so their running time is left out.
  state_->result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->started).count();
  // The mailers it left running, before anything of theirs is removed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!::QueryInformationJobObject(state_->job, JobObjectBasicAccountingInformation, &accounting,
                                     sizeof accounting, nullptr) ||
        accounting.ActiveProcesses == 0) {
      break;
    }
    // A lingering mailer also sets timed_out, but status keeps dovrin's own exit code, so 0 with
    // timed_out is possible.
    if (std::chrono::steady_clock::now() > until) {
      ::TerminateJobObject(state_->job, 254);
      state_->result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state_->result.error_output = read_file(state_->files / "stderr");
  state_->result.output = read_file(state_->files / "stdout");
  return state_->result;
}

std::vector<rmail_call> recorded_calls(const std::string& record_dir, std::size_t expected,
                                       int timeout_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::vector<std::pair<unsigned long long, rmail_call>> calls;
  for (;;) {
    calls.clear();
    for (const std::string& name : list_dir(record_dir)) {
      std::string dir = record_dir + "\\" + name;
      if (::GetFileAttributesA((dir + "\\done").c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      rmail_call call;
      call.argv = nul_separated(read_file(dir + "\\argv"));
      call.input = read_file(dir + "\\input");
      call.cwd = read_file(dir + "\\cwd");
      call.handles = read_file(dir + "\\handles");
      call.done = true;
      call.program = read_file(dir + "\\program");
      calls.emplace_back(std::stoull(read_file(dir + "\\started")), std::move(call));
    }
    if (calls.size() >= expected || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<rmail_call> ordered;
  for (auto& call : calls) ordered.push_back(std::move(call.second));
  return ordered;
}

// A missing directory gives an empty list, not an exception, so polling may begin before it
// exists.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((path + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Sharing for writing is required here: without it, opening a stream file that the child holds
// open for writing would fail.
std::string read_file(const std::string& path) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("read " + path);
  std::string data;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    data.append(buffer, got);
  ::CloseHandle(file);
  return data;
}

// Replaces an existing file. Empty data skips the write but still leaves an empty file.
void write_file(const std::string& path, const std::string& data, int /*mode*/) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("write " + path);
  DWORD wrote = 0;
  if (!data.empty() &&
      (!::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr) ||
       wrote != data.size())) {
    ::CloseHandle(file);
    fail("write " + path);
  }
  ::CloseHandle(file);
}

void make_dir(const std::string& path) {
  if (!::CreateDirectoryA(path.c_str(), nullptr)) fail("mkdir " + path);
}

// TRUE makes the copy fail if the target already exists.
void copy_program(const std::string& from, const std::string& to) {
  if (!::CopyFileA(from.c_str(), to.c_str(), TRUE)) fail("copy " + from + " to " + to);
}

// The fillers take up the low handle values, and they stay open until the probe exists, or it
// would get one of those. Values rise in steps of four, so 300 fillers push it past roughly 1200.
void* high_inheritable_event() {
  std::vector<HANDLE> filler;
  for (int i = 0; i < 300; ++i) filler.push_back(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE probe = ::CreateEventA(&inherit, TRUE, TRUE, nullptr);
  for (HANDLE h : filler) ::CloseHandle(h);
  if (probe == nullptr) fail("CreateEvent");
  return probe;
}

void install_recording_rmail(const std::string& bin) {
  copy_program(recording_rmail_path(), bin + "\\rmail.exe");
}

// The stand-ins here are programs of their own: they call nothing.
void install_system_tools(const std::string&) {}

std::string rmail_along(const std::string& path, const std::string&) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(';', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      for (const char* name : {"\\rmail.exe", "\\rmail.cmd"}) {
        if (::GetFileAttributesA((dir + name).c_str()) != INVALID_FILE_ATTRIBUTES) return dir;
      }
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// Every run here is the test's own user.
void let_every_user_write(const std::string&) {}

// PATH holds `bin` alone, so a search along it meets only what the test installed there.
environment mail_setup::env(const environment& more) const {
  return base_environment(
      with_entries({{"PATH", bin}, {"DOVRIN", base}, {"RMAIL_RECORD_DIR", records}}, more));
}

// Entries are appended, not merged, so a name repeated in `more` appears twice.
environment base_environment(const environment& more) {
  environment env = {{"SystemRoot", "C:\\windows"}, {"windir", "C:\\windows"}};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace dovrin::test

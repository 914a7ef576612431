// Open objects, directories and files on Win32. A directory is judged by
// its owner and DACL (directory_access.h) through a handle that holds it
// in place while it is judged and entered; the broken-batch file is made
// with CREATE_NEW and a DACL of our own. Files named to dovrin-check are
// read through plain handles; this layer gives no owner numbers (0).
#include "platform/files.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/end_requests.h"
#include "platform/win32/directory_access.h"
#include "platform/win32/handles.h"

namespace dovrin::platform {

namespace {

using win32::exists_by_attributes;
using win32::handle_of;
using win32::largest_transfer;
using win32::value_of;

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

// A PATH element that names neither a drive nor a root.
bool relative(std::string_view directory) {
  if (directory.empty()) return true;
  if (directory[0] == '\\' || directory[0] == '/') return false;
  return !(directory.size() >= 2 && directory[1] == ':');
}

// The full name of a path, as the system resolves it from here.
bool full_name_of(const char* path, std::string& full) try {
  DWORD needed = ::GetFullPathNameA(path, 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::string buffer(needed, '\0');
  DWORD length = ::GetFullPathNameA(path, needed, buffer.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  buffer.resize(length);
  full = std::move(buffer);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Every directory above `full` (absolute: "C:\...", "\\server\share\..."
// or "\\?\C:\..."), from its root down, passes the trusted rule: whoever
// may rename or replace one of them decides where the names in it lead.
bool ancestors_trusted(const std::string& full) try {
  std::size_t root_end = 0;
  if (full.size() >= 3 && full[1] == ':' && is_separator(full[2])) {
    root_end = 3;
  } else if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    std::size_t separators = 0;
    while (root_end < full.size() && separators < 4) {
      if (is_separator(full[root_end])) ++separators;
      ++root_end;
    }
    if (separators < 4) return false;
  } else {
    return false;
  }
  std::vector<std::string> above{full.substr(0, root_end)};
  for (std::size_t i = root_end; i < full.size(); ++i) {
    if (is_separator(full[i])) above.push_back(full.substr(0, i));
  }
  for (const std::string& directory : above) {
    held_directory held(directory.c_str(), false);
    if (!held.open() || !win32::directory_allowed(held.get(), win32::directory_rule::trusted)) {
      return false;
    }
  }
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// The directories above the one `held` stands for, both along the name it
// was reached by and along where it really is (a junction on the way
// leads elsewhere), pass the trusted rule.
bool whole_path_trusted(const char* path, const held_directory& held) try {
  std::string full;
  if (!full_name_of(path, full) || !ancestors_trusted(full)) return false;
  std::string real(MAX_PATH, '\0');
  DWORD length = ::GetFinalPathNameByHandleA(held.get(), real.data(),
                                             static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
  if (length >= real.size()) {
    real.resize(length + 1);
    length = ::GetFinalPathNameByHandleA(held.get(), real.data(), static_cast<DWORD>(real.size()),
                                         FILE_NAME_NORMALIZED);
  }
  // Where the system cannot say (some network file systems), the name it
  // was reached by is all there is to judge.
  if (length == 0 || length >= real.size()) return true;
  real.resize(length);
  return ancestors_trusted(real);
} catch (const std::bad_alloc&) {
  return false;
}

// Enters `path` when the directory it names passes `rule` (and, for the
// trusted rule, every directory above it). The path is looked up twice,
// once to judge and once to enter; a link along it that changed in
// between is caught by comparing what was entered with what was judged,
// and we go back.
bool enter_judged(const char* path, bool refuse_links, win32::directory_rule rule) {
  if (path == nullptr || *path == '\0') return false;
  held_directory judged(path, refuse_links);
  if (!judged.open() || !win32::directory_allowed(judged.get(), rule)) return false;
  if (rule == win32::directory_rule::trusted && !whole_path_trusted(path, judged)) return false;
  std::string before;
  if (!current_directory(before)) return false;
  if (!::SetCurrentDirectoryA(path)) return false;
  held_directory entered(".", false);
  if (entered.same_as(judged)) return true;
  ::SetCurrentDirectoryA(before.c_str());
  return false;
}

}  // namespace

void close_native(native_value value) { ::CloseHandle(handle_of(value)); }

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

bool full_path(std::string_view directory, std::string_view file, std::string& name) try {
  std::string joined;
  // Never the current directory (after a failure that is Errors, below a
  // directory others may share), nor the one we started in: Windows can
  // start a program only by its name, and a neighbour who may rename a
  // folder above the start directory would choose where that name leads.
  // A relative element, the empty one included, is not searched at all.
  if (relative(directory)) return false;
  joined = directory;
  if (!joined.empty() && !is_separator(joined.back())) joined += '\\';
  joined += file;
  if (joined.find('\0') != std::string::npos) return false;
  return full_name_of(joined.c_str(), name);
} catch (const std::bad_alloc&) {
  return false;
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

trust current_directory_trust() {
  held_directory here(".", false);
  if (!here.open()) {
    const DWORD failure = ::GetLastError();
    return failure == ERROR_TOO_MANY_OPEN_FILES || failure == ERROR_NOT_ENOUGH_MEMORY ||
                   failure == ERROR_OUTOFMEMORY
               ? trust::cannot_tell
               : trust::not_trusted;
  }
  return win32::directory_allowed(here.get(), win32::directory_rule::trusted) &&
                 whole_path_trusted(".", here)
             ? trust::trusted
             : trust::not_trusted;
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
  char full[end_requests::longest_file_name];
  DWORD length = ::GetFullPathNameA(name, sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return create_result::failed;
  end_requests::guard held;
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
  // By its full name: the handler's thread has no current directory of
  // its own to resolve a relative one against safely.
  end_requests::note_unkept_file(full);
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

namespace {

open_refusal refusal_of(DWORD failure) {
  switch (failure) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return open_refusal::missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return open_refusal::not_permitted;
    default:
      return open_refusal::other;
  }
}

}  // namespace

bool open_for_reading(const char* path, bool plain_file_only, handle& file, open_refusal* why) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (plain_file_only ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE opened =
      ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    open_refusal refusal = refusal_of(::GetLastError());
    // A directory is refused as if we might not read it: it is no file.
    const DWORD attributes = ::GetFileAttributesA(path);
    if (refusal == open_refusal::not_permitted && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      refusal = plain_file_only ? open_refusal::not_a_plain_file : open_refusal::other;
    }
    if (why != nullptr) *why = refusal;
    return false;
  }
  if (plain_file_only) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool plain =
        ::GetFileType(opened) == FILE_TYPE_DISK && ::GetFileInformationByHandle(opened, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!plain) {
      ::CloseHandle(opened);
      if (why != nullptr) *why = open_refusal::not_a_plain_file;
      return false;
    }
  }
  file.reset(value_of(opened));
  if (why != nullptr) *why = open_refusal::none;
  return true;
}

long read_file(const handle& file, char* buffer, std::size_t size) {
  DWORD want = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
  if (want == 0) return 0;
  DWORD got = 0;
  if (::ReadFile(handle_of(file.native()), buffer, want, &got, nullptr)) {
    return static_cast<long>(got);
  }
  const DWORD failure = ::GetLastError();
  return failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF ? 0 : -1;
}

long read_file_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size) {
  HANDLE h = handle_of(file.native());
  // A synchronous handle moves its position even with an offset given, so
  // it is put back where it was.
  LARGE_INTEGER here{};
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return -1;
  DWORD want = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
  if (want == 0) return 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const bool read = ::ReadFile(h, buffer, want, &got, &at) != 0;
  const DWORD failure = read ? ERROR_SUCCESS : ::GetLastError();
  ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (read) return static_cast<long>(got);
  return failure == ERROR_HANDLE_EOF ? 0 : -1;
}

bool create_unnamed_file(const char* directory, handle& file) try {
  std::string place;
  if (directory != nullptr) {
    place = directory;
  } else {
    char temporary[MAX_PATH + 1];
    const DWORD length = ::GetTempPathA(sizeof temporary, temporary);
    if (length == 0 || length > MAX_PATH) return false;
    place.assign(temporary, length);
  }
  if (!place.empty() && !is_separator(place.back())) place += '\\';
  win32::private_security security;
  if (!security.ready()) return false;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = place + ".unnamed." + std::to_string(::GetCurrentProcessId()) + "." +
                             std::to_string(attempt);
    // CREATE_NEW with a DACL of our own, never through a reparse point;
    // removed by the system when its last handle closes, a started
    // program's included. Sharing nothing but deletion: from this open on
    // nobody else can open it to read or write.
    HANDLE created = ::CreateFileA(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, security.attributes(),
        CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
        nullptr);
    if (created != INVALID_HANDLE_VALUE) {
      file.reset(value_of(created));
      return true;
    }
    const DWORD failure = ::GetLastError();
    if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
} catch (const std::bad_alloc&) {
  return false;
}

bool look_up_entry(const char* path, entry_facts& facts) {
  facts = entry_facts{};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    const DWORD failure = ::GetLastError();
    return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND;
  }
  const DWORD attributes = data.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    facts.kind = entry_kind::symbolic_link;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.kind = entry_kind::directory;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    facts.kind = entry_kind::other;
  } else {
    facts.kind = entry_kind::regular_file;
  }
  facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  FILETIME local;
  SYSTEMTIME when;
  if (::FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) &&
      ::FileTimeToSystemTime(&local, &when)) {
    facts.modified = calendar_time{when.wYear,   when.wMonth,  when.wDay,      when.wHour,
                                   when.wMinute, when.wSecond, when.wDayOfWeek};
  }
  return true;
}

bool list_directory(const char* path, std::vector<std::string>& names) try {
  names.clear();
  std::string pattern(path);
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::string_view name = found.cFileName;
    if (name != "." && name != "..") names.emplace_back(name);
  } while (::FindNextFileA(search, &found));
  const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  return complete;
} catch (const std::bad_alloc&) {
  return false;
}

bool delete_file(const char* path) { return ::DeleteFileA(path) != 0; }

}  // namespace dovrin::platform

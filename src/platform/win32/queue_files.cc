// The files of an outgoing queue on Win32: CREATE_NEW with a DACL of our
// own, LockFileEx over the first byte for the locks, reads and writes
// through an OVERLAPPED offset, MoveFileExA without
// MOVEFILE_REPLACE_EXISTING (which never replaces).
#include "platform/queue_files.h"

#include <windows.h>

#include "platform/win32/directory_access.h"
#include "platform/win32/handles.h"

namespace dovrin::platform {

namespace {

using win32::exists_by_attributes;
using win32::handle_of;
using win32::largest_transfer;
using win32::value_of;

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

HANDLE create_private(const char* name, DWORD disposition, DWORD flags) {
  win32::private_security security;
  if (!security.ready()) return INVALID_HANDLE_VALUE;
  return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       security.attributes(), disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// On a handle opened for synchronous use, a read or write given an
// offset still leaves the file's position after what it moved: the
// position is taken before and put back after, so the next write_all goes
// on where the last one ended.
class position_kept {
 public:
  explicit position_kept(HANDLE file) : file_(file) {
    LARGE_INTEGER none{};
    kept_ = ::SetFilePointerEx(file_, none, &at_, FILE_CURRENT) != 0;
  }
  ~position_kept() {
    if (kept_) ::SetFilePointerEx(file_, at_, nullptr, FILE_BEGIN);
  }
  position_kept(const position_kept&) = delete;
  position_kept& operator=(const position_kept&) = delete;
  bool kept() const { return kept_; }

 private:
  HANDLE file_;
  LARGE_INTEGER at_{};
  bool kept_ = false;
};

}  // namespace

create_result create_work_file(const char* name, handle& file) {
  HANDLE created = create_private(name, CREATE_NEW, 0);
  if (created == INVALID_HANDLE_VALUE) {
    const DWORD failure = ::GetLastError();
    if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS) {
      return create_result::exists;
    }
    if (failure == ERROR_ACCESS_DENIED && exists_by_attributes(name)) return create_result::exists;
    return create_result::failed;
  }
  file.reset(value_of(created));
  return create_result::created;
}

bool open_lock_file(const char* name, handle& file) {
  HANDLE opened = create_private(name, OPEN_ALWAYS, 0);
  if (opened == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(opened) != FILE_TYPE_DISK || !::GetFileInformationByHandle(opened, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(opened);
    return false;
  }
  file.reset(value_of(opened));
  return true;
}

lock_result lock_file(const handle& file, unsigned wait_milliseconds) {
  constexpr unsigned step = 5;
  unsigned waited = 0;
  for (;;) {
    // The lock covers one byte far past any content, so reads and writes
    // of the file itself are never refused by it.
    OVERLAPPED where = at_offset(std::uint64_t{1} << 62);
    if (::LockFileEx(handle_of(file.native()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                     0, 1, 0, &where)) {
      return lock_result::locked;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return lock_result::failed;
    if (waited >= wait_milliseconds) return lock_result::busy;
    ::Sleep(step);
    waited += step;
  }
}

bool write_at(const handle& file, std::uint64_t offset, const void* data, std::size_t size) {
  const position_kept position(handle_of(file.native()));
  if (!position.kept()) return false;
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD want = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
    OVERLAPPED where = at_offset(offset);
    DWORD done = 0;
    if (!::WriteFile(handle_of(file.native()), next, want, &done, &where) || done == 0) {
      return false;
    }
    next += done;
    size -= done;
    offset += done;
  }
  return true;
}

long read_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size) {
  const DWORD want = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
  if (want == 0) return 0;
  const position_kept position(handle_of(file.native()));
  if (!position.kept()) return -1;
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  if (::ReadFile(handle_of(file.native()), buffer, want, &got, &where)) {
    return static_cast<long>(got);
  }
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool seek_file(const handle& file, std::uint64_t offset) {
  LARGE_INTEGER where;
  where.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(handle_of(file.native()), where, nullptr, FILE_BEGIN) != 0;
}

create_result move_entry(const char* from, const char* to) {
  if (::MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return create_result::created;
  const DWORD failure = ::GetLastError();
  return failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS ? create_result::exists
                                                                         : create_result::failed;
}

}  // namespace dovrin::platform

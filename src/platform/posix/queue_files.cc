// The files of an outgoing queue on POSIX: O_EXCL|O_NOFOLLOW creation,
// flock for the locks, pread and pwrite, renameat2 with RENAME_NOREPLACE
// where the system has it (else a hard link and an unlink, which refuse
// an existing name just as well).
#include "platform/queue_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/descriptors.h"

namespace dovrin::platform {

namespace {

using posix::fd_of;

int open_retried(const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The umask may take bits away but must never open a file to others.
int open_private(const char* name, int flags) {
  const mode_t previous = ::umask(077);
  const int fd = open_retried(name, flags, 0600);
  const int failure = errno;
  ::umask(previous);
  errno = failure;
  return fd;
}

void sleep_briefly(long nanoseconds) {
  struct timespec pause {
    0, nanoseconds
  };
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

create_result create_work_file(const char* name, handle& file) {
  const int fd = open_private(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == EEXIST ? create_result::exists : create_result::failed;
  file.reset(fd);
  return create_result::created;
}

bool open_lock_file(const char* name, handle& file) {
  const int fd = open_private(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  file.reset(fd);
  return true;
}

lock_result lock_file(const handle& file, unsigned wait_milliseconds) {
  // Polled rather than waited for with an alarm: no signal of ours to
  // arrange, and a wait of seconds at most, for a holder that works in
  // milliseconds.
  constexpr long step_nanoseconds = 5'000'000;
  long waited = 0;
  for (;;) {
    if (::flock(fd_of(file), LOCK_EX | LOCK_NB) == 0) return lock_result::locked;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return lock_result::failed;
    if (waited >= static_cast<long>(wait_milliseconds) * 1'000'000) return lock_result::busy;
    sleep_briefly(step_nanoseconds);
    waited += step_nanoseconds;
  }
}

bool write_at(const handle& file, std::uint64_t offset, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_of(file), next, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

long read_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool seek_file(const handle& file, std::uint64_t offset) {
  return ::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

create_result move_entry(const char* from, const char* to) {
#if defined(DOVRIN_HAVE_RENAMEAT2)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return create_result::created;
  }
  if (errno == EEXIST) return create_result::exists;
  // A file system that cannot do it this way may still link.
  if (errno != EINVAL && errno != ENOSYS) return create_result::failed;
#endif
  if (::link(from, to) != 0) return errno == EEXIST ? create_result::exists : create_result::failed;
  // Both names lead to the file now; the move is done once the old one
  // goes, and a reader that saw both saw the same whole file.
  ::unlink(from);
  return create_result::created;
}

}  // namespace dovrin::platform

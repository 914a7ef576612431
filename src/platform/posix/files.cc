// Open objects, directories and files on POSIX. A directory is judged and
// entered through the one descriptor that was checked; the broken-batch
// file is created with O_EXCL and O_NOFOLLOW, and recorded for the end
// requests before one can be taken. A file read only as a plain file is
// opened with O_NOFOLLOW and judged through the descriptor it came as.
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/end_requests.h"
#include "platform/posix/descriptors.h"

namespace dovrin::platform {

namespace {

using posix::fd_of;

bool trusted(const struct stat& info, bool sticky_allowed) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return sticky_allowed && (info.st_mode & S_ISVTX) != 0;
}

// The directory we started in, held open from the start; -1 when it could
// not be opened.
int start_directory_fd = -1;

#if defined(DOVRIN_HAVE_O_PATH)
// Enough to walk through a directory we may search but not read.
constexpr int walk_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int walk_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

int open_at(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A failure that says nothing about the directory: the walk itself lacked
// a descriptor or memory.
bool lack_of_means(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The walk from "/" down, one directory open at a time (so a low limit on
// descriptors does not decide how deep a path may be judged), each one
// judged trusted before anything in it is looked at. The names walked are
// kept instead of the directories above: a ".." walks them again from "/".
class walk {
 public:
  ~walk() { close_here(); }
  // False, with the reason in `lacked_means`, when "/" cannot be opened or
  // is not trusted.
  bool start() {
    names_.clear();
    return open_step(AT_FDCWD, "/");
  }
  // Takes the directory `fd`, opened as `name` in the current one.
  bool step(int fd, const std::string& name) try {
    names_.push_back(name);
    close_here();
    here_ = fd;
    return judge();
  } catch (const std::bad_alloc&) {
    ::close(fd);
    lacked_means = true;
    return false;
  }
  bool up() {
    if (names_.empty()) return true;  // ".." of "/" is "/"
    std::vector<std::string> names = std::move(names_);
    names.pop_back();
    if (!start()) return false;
    for (const std::string& name : names) {
      int fd = open_at(here_, name.c_str(), walk_flags);
      if (fd < 0) {
        lacked_means = lack_of_means(errno);
        return false;
      }
      if (!step(fd, name)) return false;
    }
    return true;
  }
  int here() const { return here_; }
  // The last directory, handed over to the caller.
  int take() {
    int fd = here_;
    here_ = -1;
    return fd;
  }
  bool lacked_means = false;

 private:
  bool open_step(int at, const char* name) {
    close_here();
    here_ = open_at(at, name, walk_flags);
    if (here_ < 0) {
      lacked_means = lack_of_means(errno);
      return false;
    }
    return judge();
  }
  bool judge() {
    struct stat info;
    if (::fstat(here_, &info) != 0) {
      lacked_means = lack_of_means(errno);
      return false;
    }
    return S_ISDIR(info.st_mode) && trusted(info, true);
  }
  void close_here() {
    if (here_ >= 0) ::close(here_);
    here_ = -1;
  }
  std::vector<std::string> names_;
  int here_ = -1;
};

// Opens `path` (absolute) as a directory by walking it from "/" one name
// at a time, never following a link blindly: each directory on the way,
// the last one included, must be trusted before the next name is looked
// up in it, since whoever may change a directory decides where every name
// in it leads. A link met on the way sits in a directory already judged,
// so nobody else can change it; its target is walked the same way. Result:
// a descriptor on the last directory, or -1, with `lacked_means` set when
// the walk could not be made for want of a descriptor or memory, which
// says nothing about the directories.
int open_trusted_path(std::string path, bool& lacked_means) try {
  walk walked;
  lacked_means = false;
  auto failed = [&] {
    lacked_means = walked.lacked_means;
    return -1;
  };
  if (!walked.start()) return failed();
  int links = 0;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!walked.up()) return failed();
      continue;
    }
    int fd = open_at(walked.here(), name.c_str(), walk_flags);
    if (fd < 0) {
      if (lack_of_means(errno)) {
        lacked_means = true;
        return -1;
      }
      struct stat info;
      if ((errno != ELOOP && errno != ENOTDIR) ||
          ::fstatat(walked.here(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(info.st_mode) || ++links > 40) {
        return -1;
      }
      std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
      ssize_t length = ::readlinkat(walked.here(), name.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return -1;
      target.resize(static_cast<std::size_t>(length));
      if (target[0] == '/' && !walked.start()) return failed();
      if (at < path.size()) {
        target += '/';
        target.append(path, at);
      }
      path = std::move(target);
      at = 0;
      continue;
    }
    if (!walked.step(fd, name)) return failed();
  }
  return walked.take();
} catch (const std::bad_alloc&) {
  lacked_means = true;
  return -1;
}

// `path` made absolute against the current directory.
bool absolute(const char* path, std::string& whole) try {
  if (path[0] == '/') {
    whole = path;
    return true;
  }
  if (!current_directory(whole)) return false;
  whole += '/';
  whole += path;
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace

std::size_t posix::write_descriptor(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, next + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Interrupted, or a descriptor our caller left non-blocking that is
    // full for now: go on. EPIPE once the reader has gone, ENOSPC, EFBIG,
    // EIO: report what went in.
    const bool again = n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                                    wait_until_ready(fd, POLLOUT)));
    if (!again) break;
  }
  return done;
}

bool posix::wait_until_ready(int fd, short events) {
  struct pollfd ready {};
  ready.fd = fd;
  ready.events = events;
  for (;;) {
    int n = ::poll(&ready, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void posix::record_start_directory() {
  // Held, not named: whoever may rename a directory above it could put
  // another in its place, and a name would then lead there.
  if (start_directory_fd >= 0) ::close(start_directory_fd);
#if defined(DOVRIN_HAVE_O_PATH)
  start_directory_fd = open_at(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  start_directory_fd = open_at(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

int posix::start_directory_descriptor() { return start_directory_fd; }

bool posix::sync_descriptor(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void close_native(native_value value) { ::close(static_cast<int>(value)); }

std::size_t write_all(const handle& to, const void* data, std::size_t size) {
  return posix::write_descriptor(fd_of(to), data, size);
}

bool sync_file(const handle& file) { return posix::sync_descriptor(fd_of(file)); }

bool full_path(std::string_view directory, std::string_view file, std::string& name) try {
  std::string path;
  if (directory.empty() || directory[0] != '/') {
    // Never the current directory: after a failure that is Errors, below a
    // directory others may write to. A relative name stays relative, and
    // the program search takes it from the start directory's descriptor.
    if (start_directory_fd < 0) return false;
    path = directory.empty() ? std::string(".") : std::string(directory);
  } else {
    path = directory;
  }
  if (path.back() != '/') path += '/';
  path += file;
  name = std::move(path);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool enter_trusted_directory(const char* path) {
  std::string whole;
  if (path == nullptr || *path == '\0' || !absolute(path, whole)) return false;
  bool lacked_means = false;
  int fd = open_trusted_path(whole, lacked_means);
  if (fd < 0) return false;
  // Entered through the descriptor that was judged, so what is entered is
  // what was judged.
  bool entered = ::fchdir(fd) == 0;
  ::close(fd);
  return entered;
}

bool enter_private_directory(const char* name) {
  int fd = open_at(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool entered =
      ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && trusted(info, false) && ::fchdir(fd) == 0;
  ::close(fd);
  return entered;
}

trust current_directory_trust() {
  // By its name from "/", every directory above it judged too: one that
  // others may write to could have our directory renamed away and another
  // put in its place.
  std::string here;
  if (!current_directory(here))
    return lack_of_means(errno) ? trust::cannot_tell : trust::not_trusted;
  bool lacked_means = false;
  int fd = open_trusted_path(here, lacked_means);
  if (fd < 0) return lacked_means ? trust::cannot_tell : trust::not_trusted;
  struct stat walked;
  struct stat current;
  bool same = ::fstat(fd, &walked) == 0 && ::stat(".", &current) == 0 &&
              walked.st_dev == current.st_dev && walked.st_ino == current.st_ino;
  ::close(fd);
  return same ? trust::trusted : trust::not_trusted;
}

bool current_directory(std::string& path) try {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      path.assign(buffer.data(), std::strlen(buffer.data()));
      return true;
    }
    if (errno != ERANGE || buffer.size() >= 65536) return false;
    buffer.resize(buffer.size() * 2);
  }
} catch (const std::bad_alloc&) {
  return false;
}

bool make_private_directory(const char* name) {
  // The umask may take bits away but must not leave the directory open to
  // others, nor close it to ourselves.
  mode_t previous = ::umask(077);
  bool made = ::mkdir(name, 0700) == 0;
  ::umask(previous);
  return made;
}

bool entry_exists(const char* name) {
  struct stat info;
  return ::lstat(name, &info) == 0;
}

create_result create_private_file(const char* name, handle& file) {
  if (std::strlen(name) >= end_requests::longest_file_name) return create_result::failed;
  end_requests::guard held;
  // O_EXCL with O_NOFOLLOW: whatever is already there, a file, a link
  // planted by someone else in a shared directory, is never replaced,
  // truncated or followed.
  mode_t previous = ::umask(077);
  int fd;
  do {
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  int failure = errno;
  ::umask(previous);
  if (fd < 0) return failure == EEXIST ? create_result::exists : create_result::failed;
  // The name is relative to the current directory, which does not change
  // once the file is created.
  end_requests::note_unkept_file(name);
  file.reset(fd);
  return create_result::created;
}

bool sync_current_directory() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = posix::sync_descriptor(fd);
  ::close(fd);
  return synced;
}

namespace {

open_refusal refusal_of(int failure) {
  switch (failure) {
    case ENOENT:
    case ENOTDIR:
      return open_refusal::missing;
    case EACCES:
    case EPERM:
      return open_refusal::not_permitted;
    case ELOOP:  // O_NOFOLLOW met a link
      return open_refusal::not_a_plain_file;
    default:
      return open_refusal::other;
  }
}

}  // namespace

bool open_for_reading(const char* path, bool plain_file_only, handle& file, open_refusal* why) {
  // O_NONBLOCK: opening a FIFO that is to be refused must not wait for a
  // writer. It changes nothing for the regular file that is kept.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | (plain_file_only ? O_NOFOLLOW | O_NONBLOCK : 0);
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (why != nullptr) *why = refusal_of(errno);
    return false;
  }
  struct stat info;
  if (plain_file_only && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    if (why != nullptr) *why = open_refusal::not_a_plain_file;
    return false;
  }
  file.reset(fd);
  if (why != nullptr) *why = open_refusal::none;
  return true;
}

long read_file(const handle& file, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_of(file), buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long read_file_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_of(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool create_unnamed_file(const char* directory, handle& file) try {
  std::string place;
  if (directory != nullptr) {
    place = directory;
  } else {
    const char* temporary = ::getenv("TMPDIR");
    place = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
  }
  // The umask may take bits away but must never open the file to others.
  struct umask_held {
    mode_t previous = ::umask(077);
    ~umask_held() { ::umask(previous); }
  } held;
  int fd = -1;
#if defined(DOVRIN_HAVE_O_TMPFILE)
  // Never named at all: nothing is left behind whatever ends us. A file
  // system without it says so (EOPNOTSUPP, EISDIR): a name is taken for a
  // moment instead.
  do {
    fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
#endif
  // Named between its creation and its removal only. O_EXCL with
  // O_NOFOLLOW: a name someone else made first, or a link planted in a
  // shared directory, is never opened; O_CLOEXEC from the start, so no
  // program started meanwhile inherits it. The clock's part makes the name
  // hard to take ahead of us.
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    const std::string name = place + "/.unnamed." + std::to_string(::getpid()) + "." +
                             std::to_string(now.tv_nsec) + "." + std::to_string(attempt);
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::unlink(name.c_str());
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) return false;
  file.reset(fd);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool look_up_entry(const char* path, entry_facts& facts) {
  facts = entry_facts{};
  struct stat info;
  if (::lstat(path, &info) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISREG(info.st_mode)) {
    facts.kind = entry_kind::regular_file;
  } else if (S_ISDIR(info.st_mode)) {
    facts.kind = entry_kind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    facts.kind = entry_kind::symbolic_link;
  } else {
    facts.kind = entry_kind::other;
  }
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.owner = static_cast<unsigned long>(info.st_uid);
  posix::local_calendar_time(info.st_mtim.tv_sec, facts.modified);
  return true;
}

bool list_directory(const char* path, std::vector<std::string>& names) try {
  names.clear();
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    ::close(fd);
    return false;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  return complete;
} catch (const std::bad_alloc&) {
  return false;
}

bool delete_file(const char* path) { return ::unlink(path) == 0; }

}  // namespace dovrin::platform

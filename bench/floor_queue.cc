// The floor a queueing is measured against: the least any queue that
// keeps a message whole and durable must do. Reads standard input in
// 64 KiB pieces into a new file (O_EXCL) in DIR, flushes it, renames it
// into place and flushes DIR.
//
// Usage: floor_queue DIR    (ends 0 when the file is in place, 1 otherwise)
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::string temporary = dir + "/tmp." + std::to_string(getpid());
  const std::string final_name = dir + "/q." + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  static char piece[65536];
  for (;;) {
    const ssize_t got = read(0, piece, sizeof piece);
    if (got < 0) return 1;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = write(fd, piece + done, static_cast<size_t>(got - done));
      if (n <= 0) return 1;
      done += n;
    }
  }
  if (fsync(fd) != 0 || close(fd) != 0) return 1;
  if (rename(temporary.c_str(), final_name.c_str()) != 0) return 1;
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) return 1;
  close(dfd);
  return 0;
}

// The plain copy that saving the rest of a batch is measured against: 16 KiB
// read from standard input, written to a new file, until the end; with
// --sync the file is flushed to stable storage before it is closed, as a
// saved batch must be.
//
// Usage: floor_copy [--sync] OUTPUT < input. Status 0, or 1 with a line on
// standard error when a step fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  bool sync = argc == 3 && std::strcmp(argv[1], "--sync") == 0;
  if (argc != 2 && !sync) {
    std::fprintf(stderr, "usage: floor_copy [--sync] OUTPUT < input\n");
    return 1;
  }
  int out = ::open(argv[argc - 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) fail("open");
  static char buffer[16384];
  for (;;) {
    ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0) fail("read");
    if (got == 0) break;
    ssize_t done = 0;
    while (done < got) {
      ssize_t n = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (n <= 0) fail("write");
      done += n;
    }
  }
  if (sync && ::fsync(out) != 0) fail("fsync");
  if (::close(out) != 0) fail("close");
  return 0;
}

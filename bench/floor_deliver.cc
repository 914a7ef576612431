// The least a batch receiver can do per record, as the yardstick for
// dovrin's per-record cost: the header line is taken from a read-ahead
// buffer, the body read into one buffer kept for the whole run, and for each
// record a 4096-byte pipe is made, the mailer started on its read end with
// the record's addresses, the body written in one call and the write end
// closed. No tests, no search, no pause, no waiting for children.
//
// With --wait-at-ten it also collects one mailer whenever ten are
// outstanding, as dovrin must to hold its cap of ten mailers: shown beside
// the plain floor, not in its place.
//
// Usage: floor_deliver [--wait-at-ten] MAILER < batch. Status 0, or 1 with
// a line on standard error when the batch is malformed or a step fails; a
// floor that quietly did less would flatter nobody.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

[[noreturn]] void malformed(const char* what) {
  std::fprintf(stderr, "floor_deliver: malformed %s\n", what);
  std::exit(1);
}

struct reader {
  char buffer[64 * 1024];
  std::size_t next = 0;
  std::size_t end = 0;
};

bool fill(reader& in) {
  ssize_t n = ::read(0, in.buffer, sizeof in.buffer);
  if (n < 0) fail("read");
  in.next = 0;
  in.end = static_cast<std::size_t>(n);
  return n > 0;
}

// The header line without its line feed, NUL-terminated in `line`; false at
// the end of the batch.
bool read_header(reader& in, char* line, std::size_t room) {
  std::size_t used = 0;
  for (;;) {
    if (in.next == in.end && !fill(in)) {
      if (used == 0) return false;
      malformed("header line");
    }
    std::size_t take = in.end - in.next;
    const char* from = in.buffer + in.next;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', take));
    if (lf != nullptr) take = static_cast<std::size_t>(lf - from);
    if (used + take >= room) malformed("header line");
    std::memcpy(line + used, from, take);
    used += take;
    in.next += take;
    if (lf != nullptr) {
      ++in.next;
      line[used] = '\0';
      return true;
    }
  }
}

// What the read-ahead holds, then straight from the source into the body.
void read_body(reader& in, char* body, std::size_t size) {
  std::size_t take = in.end - in.next < size ? in.end - in.next : size;
  std::memcpy(body, in.buffer + in.next, take);
  in.next += take;
  while (take < size) {
    ssize_t n = ::read(0, body + take, size - take);
    if (n <= 0) malformed("body");
    take += static_cast<std::size_t>(n);
  }
}

void deliver(const char* mailer, char* const* argv, const char* body, std::size_t size) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  pid_t child;
  if (::posix_spawn(&child, mailer, &actions, nullptr, argv, environ) != 0) fail("posix_spawn");
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(ends[1], body + done, size - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  ::close(ends[1]);
}

}  // namespace

int main(int argc, char** argv) {
  bool wait_at_ten = argc == 3 && std::strcmp(argv[1], "--wait-at-ten") == 0;
  if (argc != 2 && !wait_at_ten) {
    std::fprintf(stderr, "usage: floor_deliver [--wait-at-ten] MAILER < batch\n");
    return 1;
  }
  const char* mailer = argv[argc - 1];
  int outstanding = 0;
  static reader in;
  static char line[4096];
  std::unique_ptr<char[]> body(new char[10000000]);
  while (read_header(in, line, sizeof line)) {
    if (std::strlen(line) < 14) malformed("header line");
    std::size_t length = std::strtoul(line, nullptr, 10);
    if (length > 9999999) malformed("header line");
    std::vector<char*> mailer_argv{const_cast<char*>("rmail")};
    for (char* address = std::strtok(line + 13, " "); address != nullptr;
         address = std::strtok(nullptr, " ")) {
      mailer_argv.push_back(address);
    }
    mailer_argv.push_back(nullptr);
    read_body(in, body.get(), length);
    deliver(mailer, mailer_argv.data(), body.get(), length);
    if (wait_at_ten && ++outstanding >= 10) {
      int status;
      while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
      }
      --outstanding;
    }
  }
  return 0;
}

// The parent every timed run has: starts the command, takes the wall time
// until that command has ended, and only then collects whatever it left
// behind.
//
// Why: the floor programs never wait for their mailers, and dovrin leaves
// up to nine unwaited when a batch ends. Orphans go to the nearest process
// that has asked to collect them, or else to the system's first process,
// which on this machine collects them a second or more later, while the
// next timed run is going. That put the 500 zombies of one floor run into
// the dovrin run after it. Here the orphans come to this program instead,
// and are collected after the time is taken, for every program alike.
//
// Usage: time_and_reap WALL_FILE COMMAND [ARGUMENT...]
// Writes the wall time in microseconds, from just before the command is
// started until it has been collected, to WALL_FILE; then waits for every
// descendant that came to it; then ends with the command's status (128 +
// the signal number when a signal ended it). Status 125 with a line on
// standard error when it cannot do that.
#include <errno.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace {

long long now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: time_and_reap WALL_FILE COMMAND [ARGUMENT...]\n");
    return 125;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    std::perror("time_and_reap: prctl");
    return 125;
  }
  std::FILE* wall = std::fopen(argv[1], "w");
  if (wall == nullptr) {
    std::perror(argv[1]);
    return 125;
  }
  long long start = now_us();
  pid_t child;
  int failure = ::posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ);
  if (failure != 0) {
    errno = failure;
    std::perror(argv[2]);
    return 125;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("time_and_reap: waitpid");
      return 125;
    }
  }
  long long end = now_us();
  std::fprintf(wall, "%lld\n", end - start);
  if (std::fclose(wall) != 0) {
    std::perror(argv[1]);
    return 125;
  }
  // The orphans, untimed: the next run starts with none of them about.
  int ignored;
  while (::waitpid(-1, &ignored, 0) > 0 || errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

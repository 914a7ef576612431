// The mailer's pipe as the POSIX layer makes it: what it holds and what a
// started program can inherit of it, in every build of the layer.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>

#include "platform/handle.h"
#include "platform/programs.h"

namespace dovrin::platform {
namespace {

int fd_of(const handle& h) { return static_cast<int>(h.native()); }

// How many bytes go into the pipe before a writer would have to wait.
std::size_t bytes_held(const handle& write_end) {
  const int fd = fd_of(write_end);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  char chunk[512] = {};
  std::size_t held = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return held;
}

// Catches a pipe whose size is never set (a 64 KiB pipe takes a body the
// mailer never reads, and the write counts it as handed over), or set to
// something else.
TEST(create_pipe, holds_the_size_asked_for_where_the_system_lets_us_choose) {
#if !defined(DOVRIN_HAVE_SETPIPE_SZ)
  GTEST_SKIP() << "this build of the layer cannot set a pipe's size (no F_SETPIPE_SZ)";
#endif
  pipe_ends ends;
  ASSERT_TRUE(create_pipe(ends, 4096));
  EXPECT_EQ(bytes_held(ends.write_end), 4096u);
}

// Catches a pipe end a started program inherits (a later mailer holding an
// earlier one's write end keeps it from ever seeing its input end), whether
// or not the start closes the rest in the child as well.
TEST(create_pipe, both_ends_are_close_on_exec) {
  pipe_ends ends;
  ASSERT_TRUE(create_pipe(ends, 4096));
  for (const handle* end : {&ends.read_end, &ends.write_end}) {
    SCOPED_TRACE(end == &ends.read_end ? "read end" : "write end");
    const int flags = ::fcntl(fd_of(*end), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
}

}  // namespace
}  // namespace dovrin::platform

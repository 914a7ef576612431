// What the POSIX layer promises and only the process itself can see.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/platform.h"

namespace dovrin::platform {
namespace {

struct observed {
  int policy = -1;
};

void note_policy(void* context) { static_cast<observed*>(context)->policy = ::sched_getscheduler(0); }

// The idle half of the pause runs at SCHED_IDLE, and the caller is back at
// its ordinary class afterwards, with nothing it could not undo as an
// unprivileged user.
TEST(idle_priority, work_runs_at_idle_and_the_caller_never_leaves_its_class) {
  ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  observed inside;
  run_at_idle_priority(note_policy, &inside);
#if defined(DOVRIN_HAVE_SCHED_IDLE)
  EXPECT_EQ(inside.policy, SCHED_IDLE) << "got policy " << inside.policy << ", want SCHED_IDLE";
#else
  EXPECT_EQ(inside.policy, SCHED_OTHER) << "got policy " << inside.policy << ", want SCHED_OTHER";
#endif
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

// Without room for a thread the work still runs (the pause still takes its
// time), at the caller's ordinary class.
TEST(idle_priority, work_still_runs_when_no_thread_can_be_made) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held to RLIMIT_NPROC";
  struct rlimit none = {0, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
  observed inside;
  run_at_idle_priority(note_policy, &inside);
  ::setrlimit(RLIMIT_NPROC, &saved);
  EXPECT_EQ(inside.policy, SCHED_OTHER);
}

// A write into a pipe whose reader has gone comes back short, and the
// process goes on: the count is what went in.
TEST(write_all, reports_what_went_in_when_the_reader_is_gone) {
  prepare_process();  // ignores SIGPIPE, as the program does
  pipe_ends pipe;
  ASSERT_TRUE(create_pipe(pipe, 4096));
  pipe.read_end.reset();
  char data[100] = {};
  EXPECT_EQ(write_all(pipe.write_end, data, sizeof data), 0u);
}

}  // namespace
}  // namespace dovrin::platform

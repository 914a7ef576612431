// The shared record of end requests with the POSIX layer's part of it,
// driven directly: what a request and a fault do about several unfinished
// mailers at once, and that a collected mailer is no longer among them.
// Each case that ends a process runs in a child of the test, so the end
// is seen from outside; the binary holds these cases alone, so the record
// they start from is a fresh process's.
#include "platform/end_requests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>
#include <string>

#include "platform/process.h"
#include "platform/programs.h"

namespace dovrin::platform {
namespace {

// A process that sleeps, as the leader of a group of its own: a stand-in
// for a mailer the record may kill.
pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// How `pid`, a child of ours, ended: its signal, or -1 when it exited.
int ended_by(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Runs `steps` in a child process that reports how far it got through a
// pipe (one byte per step passed); returns the child's signal and, in
// `reached`, the steps it passed.
int run_in_child(void (*steps)(int report), std::string& reached) {
  int report[2];
  if (::pipe(report) != 0) return -3;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    steps(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  char c;
  while (::read(report[0], &c, 1) == 1) reached += c;
  ::close(report[0]);
  return ended_by(child);
}

pid_t first_mailer = 0;
pid_t second_mailer = 0;

// A step the parent never reads shows as a short report there, so the
// write's own result has nothing more to say.
void passed(int report, char step) {
  if (::write(report, &step, 1) != 1) return;
}

// Catches a request that ends the run while any of several bodies is
// still going in (the first finished is not the last), or one that kills
// an unfinished mailer instead of holding.
TEST(end_request_record, a_request_waits_for_the_last_of_several_unfinished_mailers) {
  first_mailer = sleeper();
  second_mailer = sleeper();
  std::string reached;
  const int signal_number = run_in_child(
      [](int report) {
        end_requests::note_unfinished(first_mailer, first_mailer);
        end_requests::note_unfinished(second_mailer, second_mailer);
        end_requests::request_arrived(SIGTERM);
        passed(report, 'h');  // held, not ended
        end_requests::forget_unfinished(first_mailer);
        end_if_requested();
        passed(report, 's');  // the second still unfinished
        end_requests::forget_unfinished(second_mailer);
        end_if_requested();
        passed(report, 'x');  // never: that one ends the process
      },
      reached);
  EXPECT_EQ(signal_number, SIGTERM);
  EXPECT_EQ(reached, "hs");
  EXPECT_TRUE(running(first_mailer)) << "a request killed an unfinished mailer";
  EXPECT_TRUE(running(second_mailer)) << "a request killed an unfinished mailer";
  ::kill(first_mailer, SIGKILL);
  ::kill(second_mailer, SIGKILL);
  ended_by(first_mailer);
  ended_by(second_mailer);
}

// Catches a fault of our own that leaves an unfinished mailer alive (it
// would see its input end with part of a body and deliver that), or that
// does not end the process by the fault.
TEST(end_request_record, a_fault_kills_every_unfinished_mailer_and_ends_by_it) {
  first_mailer = sleeper();
  second_mailer = sleeper();
  std::string reached;
  const int signal_number = run_in_child(
      [](int report) {
        end_requests::note_unfinished(first_mailer, first_mailer);
        end_requests::note_unfinished(second_mailer, second_mailer);
        passed(report, 'n');
        end_requests::fault_arrived(SIGSEGV);
      },
      reached);
  EXPECT_EQ(signal_number, SIGSEGV);
  EXPECT_EQ(reached, "n");
  EXPECT_EQ(ended_by(first_mailer), SIGKILL);
  EXPECT_EQ(ended_by(second_mailer), SIGKILL);
}

// Catches a mailer collected while still on the list an end request kills
// from: once collected, its identifier may be given to any other process.
TEST(end_request_record, a_collected_mailer_is_off_the_list) {
  pipe_ends pipe;
  ASSERT_TRUE(create_pipe(pipe, 4096));
  const char* argv[] = {"true", nullptr};
  child_process child = start_program("/bin/true", argv, std::move(pipe.read_end));
  ASSERT_TRUE(child.valid());
  const native_value pid = child.native();
  EXPECT_NE(end_requests::group_of(pid), no_value) << "a started mailer is unfinished";
  child_end end;
  ASSERT_EQ(wait_for_any_child(std::span<child_process>(&child, 1), end), 0);
  EXPECT_EQ(end_requests::group_of(pid), no_value);
  EXPECT_FALSE(end_requests::any_unfinished());
}

}  // namespace
}  // namespace dovrin::platform

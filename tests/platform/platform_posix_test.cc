// What the POSIX layer promises and only the process itself can see.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/streams.h"
#include "support/posix_files.h"

namespace dovrin::platform {
namespace {

using dovrin::test::make_dir;

struct observed {
  int policy = -1;
};

void note_policy(void* context) {
  static_cast<observed*>(context)->policy = ::sched_getscheduler(0);
}

// Catches idle work not run at SCHED_IDLE, or the caller left outside its ordinary class before or
// after.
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

// The class the idle work ran in with no thread to be had (RLIMIT_NPROC
// at 0); -1 when it did not run.
int policy_with_no_thread() {
  struct rlimit saved;
  if (::getrlimit(RLIMIT_NPROC, &saved) != 0) return -1;
  struct rlimit none = {0, saved.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return -1;
  observed inside;
  run_at_idle_priority(note_policy, &inside);
  ::setrlimit(RLIMIT_NPROC, &saved);
  return inside.policy;
}

// Catches idle work skipped, or run outside the caller's ordinary class, when no thread can be
// made.
TEST(idle_priority, work_still_runs_when_no_thread_can_be_made) {
  if (::geteuid() != 0) {
    EXPECT_EQ(policy_with_no_thread(), SCHED_OTHER);
    return;
  }
  // Root is not held to RLIMIT_NPROC: a child gives up root for uid 65534
  // first, as setpriv --reuid=65534 --regid=65534 --clear-groups does, and
  // reports the class by its exit status.
  constexpr int could_not_drop_root = 100;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(could_not_drop_root);
    const int policy = policy_with_no_thread();
    ::_exit(policy < 0 ? could_not_drop_root + 1 : policy);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  ASSERT_NE(WEXITSTATUS(status), could_not_drop_root) << "the child could not become uid 65534";
  EXPECT_EQ(WEXITSTATUS(status), SCHED_OTHER) << "got " << WEXITSTATUS(status) << " ("
                                              << could_not_drop_root + 1 << ": the work never ran)";
}

// Catches a write into a pipe whose reader is gone that ends the process or counts bytes that never
// went in.
TEST(write_all, reports_what_went_in_when_the_reader_is_gone) {
  prepare_process();  // ignores SIGPIPE, as the program does
  pipe_ends pipe;
  ASSERT_TRUE(create_pipe(pipe, 4096));
  pipe.read_end.reset();
  char data[100] = {};
  EXPECT_EQ(write_all(pipe.write_end, data, sizeof data), 0u);
}

// A scratch directory under /tmp, removed with everything in it; the test
// process's current directory is put back on the way out.
void write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class scratch {
 public:
  scratch() {
    char name[] = "/tmp/dovrin-platform-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
    start_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~scratch() {
    if (start_ >= 0) {
      EXPECT_EQ(::fchdir(start_), 0) << "cannot go back to the test's directory";
      ::close(start_);
    }
    std::error_code ignored;  // a scratch directory left behind harms no later test
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  const std::string& path() const { return path_; }
  void back_to_start() const {
    EXPECT_EQ(::fchdir(start_), 0) << "cannot go back to the test's directory";
  }

 private:
  std::string path_;
  int start_ = -1;
};

std::string cwd_now() {
  std::string path;
  return current_directory(path) ? path : "(unknown)";
}

// Catches a directory trusted or judged private against its owner and mode bits, a refused one left
// current, or a judged one changed.
TEST(directory_trust, owner_and_mode_decide_what_may_be_entered) {
  constexpr uid_t stranger = 54321;  // no such user need exist
  struct trust_case {
    const char* name;
    bool ours;
    mode_t mode;
    bool want_trusted;
    bool want_private;
  };
  const trust_case cases[] = {
      {"ours, private", true, 0700, true, true},
      {"ours, readable by all", true, 0755, true, true},
      {"ours, group-writable", true, 0770, false, false},
      {"ours, writable by others", true, 0707, false, false},
      {"ours, writable by all", true, 0777, false, false},
      {"ours, shared with the sticky bit", true, 01777, true, false},
      {"a stranger's, private", false, 0700, false, false},
      {"a stranger's, shared with the sticky bit", false, 01777, false, false},
      {"a stranger's, writable by all", false, 0777, false, false},
  };
  for (const trust_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ours && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a directory to another user\n", c.name);
      continue;
    }
    scratch dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.path() + "/d";
    make_dir(target, 0700);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (!c.ours) {
      ASSERT_EQ(::chown(target.c_str(), stranger, stranger), 0);
    }
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(enter_trusted_directory(target.c_str()), c.want_trusted);
    EXPECT_EQ(cwd_now(), c.want_trusted ? target : dir.path()) << "where the base step left us";
    if (c.want_trusted) {
      EXPECT_EQ(current_directory_trust(), trust::trusted);
    }

    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(enter_private_directory("d"), c.want_private);
    EXPECT_EQ(cwd_now(), c.want_private ? target : dir.path()) << "where the Errors step left us";

    // Judging a directory never changes it.
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// Catches Errors entered through a symbolic link, or a link refused as the base directory.
TEST(directory_trust, a_link_is_followed_for_the_base_and_never_for_errors) {
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string real = dir.path() + "/real";
  make_dir(real, 0700);
  ASSERT_EQ(::symlink("real", (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_FALSE(enter_private_directory("link"));
  EXPECT_EQ(cwd_now(), dir.path());
  EXPECT_TRUE(enter_trusted_directory((dir.path() + "/link").c_str()));
  EXPECT_EQ(cwd_now(), real);
}

// Catches a directory or file made less private than 0700 and 0600 whatever the umask, or made over
// or through anything already there, a dangling link included.
TEST(private_files, made_for_the_owner_alone_and_never_over_anything) {
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  mode_t previous = ::umask(0);
  ASSERT_TRUE(make_private_directory("Errors"));
  EXPECT_FALSE(make_private_directory("Errors"));
  handle file;
  EXPECT_EQ(create_private_file("Er0a.000", file), create_result::created);
  ::umask(previous);
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(sync_file(file));
  keep_saved_file();
  file.reset();
  struct stat info;
  ASSERT_EQ(::stat("Errors", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat("Er0a.000", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  handle again;
  EXPECT_EQ(create_private_file("Er0a.000", again), create_result::exists);
  ASSERT_EQ(::symlink("/nonexistent/target", "Er0b.000"), 0);
  EXPECT_TRUE(entry_exists("Er0b.000"));
  EXPECT_EQ(create_private_file("Er0b.000", again), create_result::exists);
  EXPECT_FALSE(again.valid());
  EXPECT_NE(::access("/nonexistent/target", F_OK), 0);
  EXPECT_FALSE(entry_exists("Er0c.000"));
}

// Catches a PATH element made into the wrong name, a relative one taken from where we stand now
// instead of where we started (after a failure that is Errors, below a directory others may
// share), one taken through the start directory's name (a neighbour who renames it and puts
// another in its place would choose the program), or the wrong separator or program suffix.
TEST(program_names, relative_path_elements_are_taken_from_the_start_directory_itself) {
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string start = dir.path() + "/start";
  make_dir(start, 0755);
  make_dir(start + "/bin", 0755);
  write_file(start + "/rmail", "");
  write_file(start + "/bin/rmail", "");
  ASSERT_EQ(::chdir(start.c_str()), 0);
  prepare_process();  // holds where we start
  make_dir("Errors", 0700);
  ASSERT_EQ(::chdir("Errors"), 0);
  // The start directory renamed, and another put under its name with an
  // rmail in each place a relative element could lead.
  ASSERT_EQ(::rename(start.c_str(), (dir.path() + "/moved").c_str()), 0);
  make_dir(start, 0755);
  make_dir(start + "/bin", 0755);
  make_dir(start + "/other", 0755);
  write_file(start + "/other/rmail", "");
  struct name_case {
    const char* directory;
    std::string want;
    bool want_found;
  };
  // clang-format off
  const name_case cases[] = {
      {"/usr/bin", "/usr/bin/rmail", false},
      {"/usr/bin/", "/usr/bin/rmail", false},
      {"/", "/rmail", false},
      {"", "./rmail", true},
      {".", "./rmail", true},
      {"bin", "bin/rmail", true},
      {"other", "other/rmail", false},
  };
  // clang-format on
  for (const name_case& c : cases) {
    SCOPED_TRACE(std::string("PATH element \"") + c.directory + "\"");
    std::string got;
    ASSERT_TRUE(full_path(c.directory, "rmail", got));
    EXPECT_EQ(got, c.want);
    if (c.directory[0] != '/') {
      EXPECT_EQ(program_file_exists(got.c_str()), c.want_found);
    }
  }
  EXPECT_EQ(program_search_rules().separator, ':');
  EXPECT_STREQ(program_search_rules().program_suffix, "");

  // Started in a directory that is gone: a relative element finds nothing.
  make_dir("gone", 0700);
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir((dir.path() + "/moved/Errors/gone").c_str()), 0);
  prepare_process();
  std::string got;
  EXPECT_FALSE(full_path("bin", "rmail", got) && program_file_exists(got.c_str())) << got;
  EXPECT_FALSE(full_path("", "rmail", got) && program_file_exists(got.c_str())) << got;
  EXPECT_TRUE(full_path("/usr/bin", "rmail", got));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  prepare_process();
}

// Catches a child that does not get its body from the pipe, a read end left open with us, or our
// own standard input moved.
TEST(start_program, the_child_reads_the_pipe_and_our_input_never_moves) {
  prepare_process();
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string out = dir.path() + "/got";
  struct stat input_before;
  ASSERT_EQ(::fstat(0, &input_before), 0);

  pipe_ends pipe;
  ASSERT_TRUE(create_pipe(pipe, 4096));
  const char* argv[] = {"sh", "-c", "cat > \"$0\"", out.c_str(), nullptr};
  child_process child = start_program("/bin/sh", argv, std::move(pipe.read_end));
  ASSERT_TRUE(child.valid());
  EXPECT_FALSE(pipe.read_end.valid()) << "the read end is the child's alone";
  const std::string body(100000, 'x');
  EXPECT_EQ(write_all(pipe.write_end, body.data(), body.size()), body.size());
  mark_input_complete(child);
  pipe.write_end.reset();

  child_process children[1] = {std::move(child)};
  child_end end;
  ASSERT_EQ(wait_for_any_child(children, end), 0);
  EXPECT_EQ(end.how, child_end::kind::exited);
  EXPECT_EQ(end.code, 0);

  struct stat got;
  ASSERT_EQ(::stat(out.c_str(), &got), 0);
  EXPECT_EQ(static_cast<std::size_t>(got.st_size), body.size());
  struct stat input_after;
  ASSERT_EQ(::fstat(0, &input_after), 0);
  EXPECT_EQ(input_after.st_dev, input_before.st_dev);
  EXPECT_EQ(input_after.st_ino, input_before.st_ino);
}

// Catches a child's standard error not put on the scratch file given (or ours moved), the file
// left with a name or readable by others, or what the child wrote not read back from its start.
TEST(start_program, a_scratch_file_takes_the_childs_standard_error) {
  prepare_process();
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tmp = dir.path() + "/tmp";
  make_dir(tmp, 0700);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  handle error;
  const bool created = create_unnamed_file(nullptr, error);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the scratch file has a name";
  struct stat info;
  ASSERT_EQ(::fstat(static_cast<int>(error.native()), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct stat error_before;
  ASSERT_EQ(::fstat(2, &error_before), 0);
  pipe_ends pipe;
  ASSERT_TRUE(create_pipe(pipe, 4096));
  const char* argv[] = {"sh", "-c", "cat; echo to the error file >&2", nullptr};
  child_process child = start_program("/bin/sh", argv, std::move(pipe.read_end), &error);
  ASSERT_TRUE(child.valid());
  EXPECT_TRUE(error.valid()) << "the caller's handle stays the caller's";
  mark_input_complete(child);
  pipe.write_end.reset();
  child_process children[1] = {std::move(child)};
  child_end end;
  ASSERT_EQ(wait_for_any_child(children, end), 0);
  EXPECT_EQ(end.code, 0u);

  char got[64] = {};
  EXPECT_EQ(read_file_at(error, 3, got, sizeof got), 15);
  EXPECT_STREQ(got, "the error file\n");
  EXPECT_EQ(read_file_at(error, 0, got, 3), 3);
  EXPECT_EQ(read_file_at(error, 100, got, sizeof got), 0);
  struct stat error_after;
  ASSERT_EQ(::fstat(2, &error_after), 0);
  EXPECT_EQ(error_after.st_ino, error_before.st_ino);
}

// Catches a refusal to open told as the wrong reason: one we may not read as missing, a link
// refused as a plain file taken for something else.
TEST(open_for_reading, says_why_a_file_cannot_be_opened) {
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_EQ(::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
  make_dir(dir.path() + "/directory", 0700);
  struct why_case {
    const char* name;
    std::string path;
    bool plain_file_only;
    bool want_opened;
    open_refusal want;
  };
  std::vector<why_case> cases = {
      {"a file", file, true, true, open_refusal::none},
      {"nothing there", dir.path() + "/none", false, false, open_refusal::missing},
      {"below a file", file + "/x", false, false, open_refusal::missing},
      {"a link, plain files only", dir.path() + "/link", true, false,
       open_refusal::not_a_plain_file},
      {"a directory, plain files only", dir.path() + "/directory", true, false,
       open_refusal::not_a_plain_file},
  };
  // The administrator reads whatever the mode says.
  if (::geteuid() != 0) {
    const std::string closed = dir.path() + "/closed";
    ASSERT_EQ(::close(::open(closed.c_str(), O_WRONLY | O_CREAT, 0000)), 0);
    cases.push_back({"not readable by us", closed, false, false, open_refusal::not_permitted});
  }
  for (const why_case& c : cases) {
    SCOPED_TRACE(c.name);
    handle opened;
    open_refusal why = open_refusal::other;
    EXPECT_EQ(open_for_reading(c.path.c_str(), c.plain_file_only, opened, &why), c.want_opened);
    EXPECT_EQ(static_cast<int>(why), static_cast<int>(c.want));
  }
}

// Catches a wait that names the wrong child or how it ended, collects one twice, or blocks when
// none is left.
TEST(wait_for_any_child, names_the_child_that_ended_and_how) {
  prepare_process();
  auto start = [](const char* script) {
    pipe_ends pipe;
    EXPECT_TRUE(create_pipe(pipe, 4096));
    const char* argv[] = {"sh", "-c", script, nullptr};
    return std::pair<child_process, handle>(
        start_program("/bin/sh", argv, std::move(pipe.read_end)), std::move(pipe.write_end));
  };
  auto [reader, reader_input] = start("read line; exit 7");  // ends once its input does
  auto [quick, quick_input] = start("exit 75");
  auto [killed, killed_input] = start("kill -TERM $$");
  ASSERT_TRUE(reader.valid() && quick.valid() && killed.valid());

  child_process children[3] = {std::move(reader), std::move(quick), std::move(killed)};
  std::vector<int> seen;
  for (int round = 0; round < 2; ++round) {
    child_end end;
    int index = wait_for_any_child(std::span<child_process>(children + 1, 2), end);
    ASSERT_GE(index, 0);
    seen.push_back(index + 1);
    if (index + 1 == 1) {
      EXPECT_EQ(end.how, child_end::kind::exited);
      EXPECT_EQ(end.code, 75);
    } else {
      EXPECT_EQ(end.how, child_end::kind::signalled);
      EXPECT_EQ(end.code, SIGTERM);
    }
    children[index + 1].reset();  // collected: no second end to wait for
  }
  EXPECT_TRUE((seen == std::vector<int>{1, 2} || seen == std::vector<int>{2, 1}));

  reader_input.reset();
  child_end end;
  ASSERT_EQ(wait_for_any_child(std::span<child_process>(children, 1), end), 0);
  EXPECT_EQ(end.how, child_end::kind::exited);
  EXPECT_EQ(end.code, 7);
  EXPECT_EQ(wait_for_any_child(std::span<child_process>(children, 1), end), -1);
}

// Catches a mailer left running (or still able to act on the end of its input) after a body that
// went in short, or one that had ended by itself given another end, or left uncollectable.
TEST(kill_mailer, a_running_mailer_ends_by_sigkill_and_never_sees_its_input_end) {
  prepare_process();
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  struct kill_case {
    const char* name;
    const char* script;  // $0: a file it writes once its input has ended
    bool ends_before_the_kill;
    child_end want;
  };
  const std::vector<kill_case> cases = {
      {"reading, with part of a body",
       "while read -r line; do :; done; echo done > \"$0\"",
       false,
       {child_end::kind::signalled, SIGKILL}},
      {"waiting, with nothing of a body",
       "read -r line; echo done > \"$0\"",
       false,
       {child_end::kind::signalled, SIGKILL}},
      {"ended by itself already", "exit 3", true, {child_end::kind::exited, 3}},
  };
  int n = 0;
  for (const kill_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = dir.path() + "/ended-input-" + std::to_string(++n);
    pipe_ends pipe;
    ASSERT_TRUE(create_pipe(pipe, 4096));
    const char* argv[] = {"sh", "-c", c.script, marker.c_str(), nullptr};
    child_process child = start_program("/bin/sh", argv, std::move(pipe.read_end));
    ASSERT_TRUE(child.valid());
    if (c.ends_before_the_kill) {
      // Ended but not collected: what the mailer whose reader has gone looks like to us.
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.native()), &info, WEXITED | WNOWAIT), 0);
    } else if (std::string(c.script).rfind("while", 0) == 0) {
      const std::string part = "first line\nsecond li";
      EXPECT_EQ(write_all(pipe.write_end, part.data(), part.size()), part.size());
    }
    kill_mailer(child);
    pipe.write_end.reset();

    child_process children[1] = {std::move(child)};
    child_end end;
    ASSERT_EQ(wait_for_any_child(children, end), 0);
    EXPECT_EQ(end.how, c.want.how);
    EXPECT_EQ(end.code, c.want.code);
    struct stat info;
    EXPECT_NE(::stat(marker.c_str(), &info), 0)
        << "the killed mailer acted on the end of its input";
  }
}

}  // namespace
}  // namespace dovrin::platform

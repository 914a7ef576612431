// The POSIX layer's hold on what it starts and where it saves: killing a
// mailer kills what the mailer started, a look at a child leaves it to be
// collected, and a directory is trusted only when the whole way to it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/programs.h"
#include "support/posix_files.h"

namespace dovrin::platform {
namespace {

using dovrin::test::make_dir;

// A scratch directory under /tmp, removed with everything in it.
class scratch {
 public:
  scratch() {
    char name[] = "/tmp/dovrin-control-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// True once the process `pid` has ended (gone, or a zombie), waiting at
// most 10 s; one still running then is killed. Whoever collects it (its
// parent, or this process, the subreaper, once the parent has gone), it
// is collected here if it came to us.
bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    ended = !std::getline(stat, text) || text.find(") Z ") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, WNOHANG) == 0 && !ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ended;
}

// Starts `script` under /bin/sh with a fresh pipe as its standard input;
// `input` gets the pipe's write end.
child_process start_shell(const std::string& script, handle& input) {
  pipe_ends pipe;
  if (!create_pipe(pipe, 4096)) return {};
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  input = std::move(pipe.write_end);
  return start_program("/bin/sh", argv, std::move(pipe.read_end));
}

// Catches a mailer killed alone, so that a process it started (a script's command, a reader it
// forked) lives on with the pipe and, once the pipe is closed, takes part of a body for the whole.
TEST(kill_mailer, kills_every_process_the_mailer_started) {
  // What the killed mailer leaves behind comes to us, to be waited for;
  // the mailer (a shell that became cat) never collects its child itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string grandchild_file = dir / "grandchild";
  handle input;
  child_process mailer =
      start_shell("/bin/sleep 600 & echo $! > '" + grandchild_file + ".new'; mv '" +
                      grandchild_file + ".new' '" + grandchild_file + "'; exec /bin/cat",
                  input);
  ASSERT_TRUE(mailer.valid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::access(grandchild_file.c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ifstream file(grandchild_file);
  pid_t grandchild = 0;
  file >> grandchild;
  ASSERT_GT(grandchild, 0) << "the shell never started its child";

  kill_mailer(mailer);
  input.reset();
  EXPECT_TRUE(ends_soon(grandchild)) << "the mailer's own child lived on";
  child_end end;
  ASSERT_EQ(wait_for_any_child(std::span<child_process>(&mailer, 1), end), 0);
  EXPECT_EQ(end.how, child_end::kind::signalled);
  EXPECT_EQ(end.code, static_cast<std::uint32_t>(SIGKILL));
  mailer.reset();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Catches a look at a child that collects it (its status lost to the wait that follows, its id
// free for another process), a look that misses an end, or one that reports a child still running
// as ended.
TEST(child_has_ended, sees_an_ended_child_without_collecting_it) {
  struct look_case {
    const char* name;
    const char* script;
    bool kill_it;
    child_end::kind how;
    std::uint32_t code;
  };
  const look_case cases[] = {
      {"exits 3", "exit 3", false, child_end::kind::exited, 3},
      {"exits 0", "exit 0", false, child_end::kind::exited, 0},
      {"killed while it reads", "exec cat > /dev/null", true, child_end::kind::signalled,
       static_cast<std::uint32_t>(SIGKILL)},
  };
  for (const look_case& c : cases) {
    SCOPED_TRACE(c.name);
    handle input;
    child_process child = start_shell(c.script, input);
    ASSERT_TRUE(child.valid());
    child_end end;
    if (c.kill_it) {
      EXPECT_FALSE(child_has_ended(child, end)) << "a child that still reads seen as ended";
      kill_mailer(child);
    }
    input.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    while (!(ended = child_has_ended(child, end)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended) << "the end was never seen";
    EXPECT_EQ(end.how, c.how);
    EXPECT_EQ(end.code, c.code);
    // Still there, with the same end, for the look after and the wait.
    child_end again;
    EXPECT_TRUE(child_has_ended(child, again));
    EXPECT_EQ(again.how, c.how);
    child_end collected;
    ASSERT_EQ(
        wait_for_any_child(std::span<child_process>(&child, 1), collected, wait_mode::no_block), 0)
        << "the look collected the child";
    EXPECT_EQ(collected.how, c.how);
    EXPECT_EQ(collected.code, c.code);
    child.reset();
  }
}

// The current directory is put back whatever a case entered.
class trusted_walk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(here_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0); }
  void TearDown() override {
    if (here_ >= 0) {
      EXPECT_EQ(::fchdir(here_), 0);
      ::close(here_);
    }
  }

 private:
  int here_ = -1;
};

// Catches a directory judged by itself alone: one reached through a directory others may write to
// (directly, by a link standing in it, or by a link pointing through it) trusted, so that whoever
// can rename things there could swap our saved batch; or a sticky shared directory such as /tmp, or
// a link in a trusted directory, refused.
TEST_F(trusted_walk, refuses_a_way_through_a_directory_others_may_write_to) {
  scratch dir;
  ASSERT_FALSE(dir.path().empty());
  make_dir(dir / "open", 0777);
  make_dir(dir / "group", 0770);
  make_dir(dir / "sticky", 01777);
  make_dir(dir / "ours", 0755);
  make_dir(dir / "open/ours", 0755);
  make_dir(dir / "group/ours", 0755);
  make_dir(dir / "sticky/ours", 0755);
  ASSERT_EQ(::symlink((dir / "ours").c_str(), (dir / "open/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "open/ours").c_str(), (dir / "link-through-open").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "sticky/ours").c_str(), (dir / "link-to-sticky").c_str()), 0);
  ASSERT_EQ(::symlink("ours", (dir / "relative-link").c_str()), 0);
  struct walk_case {
    std::string path;
    bool trusted;
    std::string lands_in;  // the directory entered, when trusted
  };
  const std::vector<walk_case> cases = {
      {dir / "ours", true, dir / "ours"},
      {dir / "open/ours", false, ""},
      {dir / "group/ours", false, ""},
      {dir / "open", false, ""},
      {dir / "open/link", false, ""},
      {dir / "link-through-open", false, ""},
      {dir / "sticky", true, dir / "sticky"},
      {dir / "sticky/ours", true, dir / "sticky/ours"},
      {dir / "link-to-sticky", true, dir / "sticky/ours"},
      {dir / "relative-link", true, dir / "ours"},
      {dir / "open/ours/../../ours", false, ""},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(enter_trusted_directory(c.path.c_str()), c.trusted);
    std::string now;
    ASSERT_TRUE(current_directory(now));
    EXPECT_EQ(now, c.trusted ? c.lands_in : dir.path()) << "entered the wrong directory";
    // Where it was entered, the current directory is trusted too; entered
    // by a plain change of directory, an untrusted one is not (a link or
    // ".." leads chdir elsewhere than the walk).
    if (c.trusted) {
      EXPECT_EQ(current_directory_trust(), trust::trusted) << "entered, then judged untrusted";
    } else if (c.path.find("link") == std::string::npos && c.path.find("..") == std::string::npos) {
      ASSERT_EQ(::chdir(c.path.c_str()), 0);
      EXPECT_EQ(current_directory_trust(), trust::not_trusted)
          << "the way to the current directory not judged";
    }
  }
}

// Catches the system's own shared directory for temporary files refused, as it would be if its
// sticky bit were not allowed for.
TEST_F(trusted_walk, accepts_the_systems_sticky_tmp) {
  struct stat info;
  ASSERT_EQ(::stat("/tmp", &info), 0);
  if (info.st_uid != 0 || (info.st_mode & 01777) != 01777) {
    GTEST_SKIP() << "/tmp is not root's, sticky and open to all here";
  }
  EXPECT_TRUE(enter_trusted_directory("/tmp"));
  EXPECT_EQ(current_directory_trust(), trust::trusted);
}

}  // namespace
}  // namespace dovrin::platform

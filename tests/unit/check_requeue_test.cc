// Requeueing a saved batch over the in-memory platform: who the wrapper
// runs as, what it is fed, and what becomes of the file for every way the
// wrapper can end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/installed.h"
#include "check/requeue_mode.h"
#include "fake_test.h"

namespace dovrin::test {
namespace {

using kind = platform::child_end::kind;

const std::string wrapper = "/usr/sbin/dovrin";
const std::string spool = "/var/spool/dovrin";
const std::string saved = spool + "/Errors/Er0k.300";
const std::string batch = "0000006 abcd alice\nhello\n0000003 0000 bob\nab\n";

class requeue_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    world().entries[spool] = fake::directory(fake::us, 0700);
    world().entries[spool + "/Errors"] = fake::directory(fake::us, 0700);
    world().entries[saved] = fake::file("Error: Can't send\n" + batch, fake::us, 0600);
    world().environment.emplace_back("DOVRIN", spool);
    world().programs[wrapper] = true;
    world().programs[check::installed::runuser] = true;
  }

  int requeue(bool force = false) {
    return check::requeue_saved_batches({saved}, false, force, wrapper);
  }
  bool file_kept() { return world().entries.count(saved) != 0; }
};

// Catches the wrapper run as the wrong user, or run at all for a user who
// is neither the spool's owner nor the administrator.
TEST_F(requeue_test, the_wrapper_runs_as_the_spools_owner) {
  struct runner_case {
    const char* name;
    fake::user_id we_are;
    unsigned long owner;
    std::vector<std::string> want_argv;  // empty: refused
    std::string want_in_refusal;
  };
  const std::vector<runner_case> cases = {
      {"we are the owner", fake::us, fake::us, {wrapper}, ""},
      {"root for the owner",
       fake::root,
       fake::us,
       {check::installed::runuser, "-u", "uucp", "--", wrapper},
       ""},
      {"root owns the spool and runs it", fake::root, fake::root, {wrapper}, ""},
      {"another user", fake::neighbour, fake::us, {}, "belongs to uucp"},
      {"root, for an owner without a name", fake::root, 4242, {}, "has no name"},
  };
  for (const runner_case& c : cases) {
    SCOPED_TRACE(c.name);
    world().user = c.we_are;
    std::vector<std::string> argv;
    std::string why_not;
    EXPECT_EQ(check::choose_runner(c.owner, spool, wrapper, argv, why_not), !c.want_argv.empty());
    EXPECT_EQ(argv, c.want_argv);
    EXPECT_NE(why_not.find(c.want_in_refusal), std::string::npos) << why_not;
  }
}

// Catches a file removed though its batch was not delivered or saved anew,
// or kept though it was, for any way the wrapper can end.
TEST(judge_requeue, removes_the_file_only_when_nothing_of_it_is_left_undone) {
  struct end_case {
    const char* name;
    platform::child_end end;
    check::feeding fed;
    bool want_remove;
    int want_status;
    std::string want_in_text;
  };
  using check::feeding;
  const std::vector<end_case> cases = {
      {"delivered", {kind::exited, 0}, feeding::whole, true, 0, "status 0; the file is removed"},
      {"saved anew", {kind::exited, 33}, feeding::whole, true, 1, "new notice to postmaster names"},
      {"not saved", {kind::exited, 44}, feeding::whole, false, 1, "--from-record N+1"},
      {"set-up refused", {kind::exited, 75}, feeding::whole, false, 1, "nothing was delivered"},
      {"killed", {kind::signalled, 9}, feeding::whole, false, 1, "signal 9"},
      {"another status", {kind::exited, 1}, feeding::whole, false, 1, "status 1"},
      {"unknown end", {kind::unknown, 0}, feeding::whole, false, 1, "unknown way"},
      {"status 0 before taking it all",
       {kind::exited, 0},
       feeding::stopped_by_wrapper,
       false,
       1,
       "stopped reading"},
      {"status 33 before taking it all",
       {kind::exited, 33},
       feeding::stopped_by_wrapper,
       false,
       1,
       "kept"},
      {"our read failed", {kind::exited, 0}, feeding::read_failed, false, 2, "reading the file"},
      {"the file changed", {kind::exited, 0}, feeding::changed, false, 2, "changed between"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    const check::requeue_outcome got = check::judge_requeue(c.end, c.fed);
    EXPECT_EQ(got.remove, c.want_remove);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_NE(got.text.find(c.want_in_text), std::string::npos) << got.text;
    EXPECT_NE(got.text.find(c.want_remove ? "removed" : "kept"), std::string::npos) << got.text;
  }
}

// Catches the batch fed with its "Error:" line or not whole, the wrapper
// killed on an end request, DOVRIN not set for it, or the file's fate not
// following the wrapper's status.
TEST_F(requeue_test, feeds_the_batch_and_keeps_or_removes_the_file) {
  struct feed_case {
    const char* name;
    fake::user_id we_are;
    platform::child_end end;
    bool want_kept;
    int want_status;
    std::string want_program;
  };
  const std::vector<feed_case> cases = {
      {"delivered", fake::us, {kind::exited, 0}, false, 0, wrapper},
      {"saved anew", fake::us, {kind::exited, 33}, false, 1, wrapper},
      {"not saved", fake::us, {kind::exited, 44}, true, 1, wrapper},
      {"killed", fake::us, {kind::signalled, 9}, true, 1, wrapper},
      {"as root, through runuser",
       fake::root,
       {kind::exited, 0},
       false,
       0,
       check::installed::runuser},
  };
  for (const feed_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    SetUp();
    world().user = c.we_are;
    fake::child_behaviour behaviour;
    behaviour.end = c.end;
    world().behaviours = {behaviour};
    EXPECT_EQ(requeue(), c.want_status) << world().standard_error;
    EXPECT_EQ(file_kept(), c.want_kept);
    ASSERT_EQ(world().children.size(), 1u);
    const fake::child_record& child = world().children[0];
    EXPECT_EQ(child.path, c.want_program);
    EXPECT_TRUE(bytes_equal(child.received, batch));
    EXPECT_TRUE(child.saw_end_of_input);
    EXPECT_TRUE(child.input_complete) << "an end request would kill the wrapper";
    EXPECT_LT(fake::event_position("setenv DOVRIN"),
              fake::event_position("start " + c.want_program));
    EXPECT_EQ(std::string(platform::environment_value("DOVRIN")), spool);
    expect_clean_end();
  }
}

// Catches a file still at fault fed without --force, a link followed to
// another file, or a wrapper started for a user it must not run as.
TEST_F(requeue_test, refuses_before_starting_anything) {
  struct refusal_case {
    const char* name;
    std::function<void(fake::world&)> arrange;
    bool force;
    int want_status;
    std::string want_in_error;
  };
  const std::vector<refusal_case> cases = {
      {"a fault", [](fake::world& w) { w.entries[saved].bytes = "Error: x\n00x0001 abcd a\nb"; },
       false, 1, "still has a fault"},
      {"a link", [](fake::world& w) { w.entries[saved] = fake::link("/etc/shadow"); }, false, 2,
       "plain file"},
      {"no record", [](fake::world& w) { w.entries[saved].bytes = "Error: x\n"; }, false, 1,
       "holds no record"},
      {"another user's spool", [](fake::world& w) { w.user = fake::neighbour; }, false, 2,
       "belongs to uucp"},
      {"no spool",
       [](fake::world& w) {
         for (auto& [name, value] : w.environment) {
           if (name == "DOVRIN") value = "/var/spool/none";
         }
       },
       false, 2, "is not a directory"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    SetUp();
    world().entries["/etc"] = fake::directory(fake::root);
    world().entries["/etc/shadow"] = fake::file("secret", fake::root, 0600);
    c.arrange(world());
    EXPECT_EQ(requeue(c.force), c.want_status);
    EXPECT_NE(world().standard_error.find(c.want_in_error), std::string::npos)
        << world().standard_error;
    EXPECT_TRUE(world().children.empty());
    EXPECT_TRUE(world().deleted_files.empty());
    expect_clean_end();
  }
}

// Catches --force ignored, or a forced file fed otherwise than whole.
TEST_F(requeue_test, force_feeds_a_file_at_fault_as_it_is) {
  const std::string faulty = "0000006 abcd alice\nhello\n00x0003 0000 bob\nab\n";
  world().entries[saved].bytes = "Error: Header line corrupted (bad length)\n" + faulty;
  EXPECT_EQ(requeue(true), 0);
  ASSERT_EQ(world().children.size(), 1u);
  EXPECT_TRUE(bytes_equal(world().children[0].received, faulty));
  EXPECT_FALSE(file_kept());
}

// Catches a file removed after a wrapper that stopped reading part way,
// though it said 0.
TEST_F(requeue_test, a_wrapper_that_stops_reading_keeps_the_file) {
  std::string big;
  while (big.size() < 200000) big += "0000010 abcd alice\n0123456789";
  world().entries[saved].bytes = "Error: Can't send\n" + big;
  fake::child_behaviour behaviour;
  behaviour.read_limit = 100;
  world().behaviours = {behaviour};
  EXPECT_EQ(requeue(), 1);
  EXPECT_TRUE(file_kept());
  EXPECT_NE(world().standard_error.find("stopped reading"), std::string::npos);
}

// Catches a file removed after a wrapper was fed less than was checked:
// emptied or cut while it was fed, it would give an empty batch, which
// dovrin calls delivered.
TEST_F(requeue_test, a_file_that_changes_while_it_is_fed_is_kept) {
  struct change_case {
    const char* name;
    std::string becomes;
  };
  const std::vector<change_case> cases = {
      {"emptied to its first line", "Error: Can't send\n"},
      {"cut after its first record", "Error: Can't send\n0000006 abcd alice\nhello\n"},
      {"grown by a record", "Error: Can't send\n" + batch + "0000001 abcd x\ny"},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    SetUp();
    world().on_start = [&](const fake::child_record&) { world().entries[saved].bytes = c.becomes; };
    EXPECT_EQ(requeue(), 2);
    EXPECT_TRUE(file_kept());
    EXPECT_NE(world().standard_error.find("changed between its check and its feeding"),
              std::string::npos)
        << world().standard_error;
  }
}

}  // namespace
}  // namespace dovrin::test

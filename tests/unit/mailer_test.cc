// The hand-off of one message: descriptor 0 during and after the start,
// what the child inherits, and what each failure leaves behind.
#include "delivery/mailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

using fake::object_kind;

mailer_argv make_argv(std::vector<const char*> addresses) {
  mailer_argv argv;
  argv.entry[0] = "rmail";
  for (std::size_t i = 0; i < addresses.size(); ++i) argv.entry[i + 1] = addresses[i];
  return argv;
}

std::string describe(const std::vector<fake::descriptor>& table) {
  std::string text;
  for (const fake::descriptor& d : table) {
    text += std::to_string(d.fd) + ":" + std::to_string(static_cast<int>(d.kind)) +
            (d.close_on_exec ? "c " : " ");
  }
  return text;
}

class mailer_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    install_rmail();
  }
};

TEST_F(mailer_test, open_mailer_leaves_the_batch_on_0_and_only_the_write_end_more) {
  const std::string before = describe(fake::open_descriptors());
  platform::handle pipe = open_mailer(make_argv({"alice", "bob"}));
  ASSERT_TRUE(pipe.valid());

  std::vector<fake::descriptor> after = fake::open_descriptors();
  ASSERT_EQ(after.size(), 4u) << describe(after);
  EXPECT_EQ(after[0].kind, object_kind::batch);
  EXPECT_EQ(after[1].kind, object_kind::standard_output);
  EXPECT_EQ(after[2].kind, object_kind::standard_error);
  EXPECT_EQ(after[3].fd, pipe.get());
  EXPECT_EQ(after[3].kind, object_kind::pipe_write);
  EXPECT_TRUE(after[3].close_on_exec) << "a later child would keep this pipe open";

  ASSERT_EQ(world().children.size(), 1u);
  const fake::child_record& child = world().children[0];
  EXPECT_EQ(child.path, "/usr/bin/rmail");
  EXPECT_EQ(child.argv, (std::vector<std::string>{"rmail", "alice", "bob"}));
  EXPECT_EQ(child.stdin_pipe, after[3].object);
  EXPECT_EQ(world().pipes[static_cast<std::size_t>(child.stdin_pipe)].capacity, mailer_pipe_size);
  ASSERT_EQ(child.inherited.size(), 3u) << describe(child.inherited);
  EXPECT_EQ(child.inherited[0].fd, 0);
  EXPECT_EQ(child.inherited[0].kind, object_kind::pipe_read);
  EXPECT_EQ(child.inherited[1].kind, object_kind::standard_output);
  EXPECT_EQ(child.inherited[2].kind, object_kind::standard_error);
  for (const fake::descriptor& d : child.open_at_spawn) {
    if (d.fd > 2) {
      EXPECT_TRUE(d.close_on_exec) << "descriptor " << d.fd << " would reach rmail";
    }
  }

  EXPECT_EQ(platform::write_all(pipe.get(), "hi\n", 3), 3u);
  EXPECT_FALSE(world().children[0].saw_end_of_input);
  pipe.reset();
  EXPECT_TRUE(world().children[0].saw_end_of_input);
  EXPECT_EQ(world().children[0].received, "hi\n");
  EXPECT_EQ(describe(fake::open_descriptors()), before);
}

TEST_F(mailer_test, the_batch_read_ahead_is_not_disturbed) {
  world().input = "rest of the batch";
  platform::handle pipe = open_mailer(make_argv({"alice"}));
  ASSERT_TRUE(pipe.valid());
  pipe.reset();
  char data[64];
  long got = platform::read_standard_input(data, sizeof data);
  EXPECT_EQ(std::string(data, got > 0 ? static_cast<std::size_t>(got) : 0), "rest of the batch");
}

struct open_failure_case {
  const char* name;
  std::function<void(fake::world&)> arrange;
  std::size_t want_children;
  object_kind want_fd0;
};

TEST_F(mailer_test, open_mailer_failures_leave_nothing_behind) {
  const std::vector<open_failure_case> cases = {
      {"saving standard input fails", [](fake::world& w) { w.duplicate_fails = true; }, 0,
       object_kind::batch},
      {"no pipe", [](fake::world& w) { w.pipe_fails = true; }, 0, object_kind::batch},
      {"read end cannot become 0", [](fake::world& w) { w.duplicate_onto_fails_at = {0}; }, 0,
       object_kind::batch},
      {"rmail not found", [](fake::world& w) { w.programs.clear(); }, 0, object_kind::batch},
      {"rmail cannot run", [](fake::world& w) { w.programs["/usr/bin/rmail"] = false; }, 0,
       object_kind::batch},
      {"the start fails", [](fake::world& w) { w.spawn_fails_at = {0}; }, 0, object_kind::batch},
      // The one failure after which descriptor 0 stays the read end; with
      // the write end closed it reads as the end of the input.
      {"the batch cannot be put back", [](fake::world& w) { w.duplicate_onto_fails_at = {1}; }, 1,
       object_kind::pipe_read},
  };
  for (const open_failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    c.arrange(world());
    platform::handle pipe = open_mailer(make_argv({"alice"}));
    EXPECT_FALSE(pipe.valid());
    std::vector<fake::descriptor> after = fake::open_descriptors();
    EXPECT_EQ(after.size(), 3u) << describe(after);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].kind, c.want_fd0);
    EXPECT_EQ(world().children.size(), c.want_children);
    for (const fake::child_record& child : world().children) {
      EXPECT_TRUE(child.saw_end_of_input) << "the child would wait for input for ever";
    }
    expect_no_problems();
  }
}

struct deliver_case {
  const char* name;
  std::size_t body_size;
  fake::child_behaviour behaviour;
  bool rmail_present;
  int want_result;
  std::size_t want_received;
  bool want_paced;
};

TEST_F(mailer_test, deliver_message_results_pacing_and_counting) {
  const std::size_t pipe = mailer_pipe_size;
  const std::vector<deliver_case> cases = {
      {"empty body", 0, {}, true, 0, 0, true},
      {"small body", 100, {}, true, 0, 100, true},
      {"large body read whole", 100000, {}, true, 0, 100000, true},
      {"reader gone at once, body fits the pipe", pipe, {0}, true, 0, 0, true},
      {"reader gone at once, body one byte larger", pipe + 1, {0}, true, -1, 0, true},
      {"reader takes 1000, rest fits the pipe", 1000 + pipe, {1000}, true, 0, 1000, true},
      {"reader takes 1000, one byte too many", 1001 + pipe, {1000}, true, -1, 1000, true},
      {"no rmail", 100, {}, false, -1, 0, false},
  };
  for (const deliver_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.rmail_present) install_rmail();
    world().behaviours = {c.behaviour};
    std::string body(c.body_size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 256);
    int pending = 3;
    int got = deliver_message(body.data(), body.size(), make_argv({"alice"}), pending);
    EXPECT_EQ(got, c.want_result);
    EXPECT_EQ(pending, c.want_paced ? 4 : 3);
    EXPECT_EQ(world().sleeps.size(), c.want_paced ? 5u : 0u);
    if (c.want_paced) {
      ASSERT_EQ(world().children.size(), 1u);
      EXPECT_EQ(world().children[0].received, body.substr(0, c.want_received));
      EXPECT_TRUE(world().children[0].ended);
      EXPECT_EQ(world().standard_error,
                "dovrin: Sleeping\ndovrin: Idle\ndovrin: Regular priority\n");
    } else {
      EXPECT_EQ(world().standard_error, "Can't mail!\n");
    }
    EXPECT_EQ(fake::open_descriptors().size(), 3u);
  }
}

TEST_F(mailer_test, the_pipe_is_closed_before_the_pause) {
  int pending = 0;
  ASSERT_EQ(deliver_message("x", 1, make_argv({"alice"}), pending), 0);
  const std::vector<std::string>& events = world().events;
  auto eof = std::find(events.begin(), events.end(), "eof 1000");
  auto sleeping = std::find(events.begin(), events.end(), "stderr dovrin: Sleeping\n");
  ASSERT_NE(eof, events.end());
  ASSERT_NE(sleeping, events.end());
  EXPECT_LT(eof - events.begin(), sleeping - events.begin())
      << "rmail would sit out the pause unfed";
}

}  // namespace
}  // namespace dovrin::test

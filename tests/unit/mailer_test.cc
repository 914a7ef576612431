// The hand-off of one message: what the mailer gets (its argv, its pipe,
// the bytes, the end of its input), what dovrin holds besides, and what
// each failure leaves behind.
#include "delivery/mailer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fake_test.h"
#include "intake/input_stream.h"

namespace dovrin::test {
namespace {

void fill_argv(mailer_argv& argv, std::vector<const char*> addresses) {
  for (const char* address : addresses) ASSERT_TRUE(add_address(argv, address));
}

class mailer_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    install_rmail();
  }

  // Hands `body` over as record `number`, as the record loop does.
  static hand_over deliver(const std::string& body, const mailer_argv& argv,
                           pending_children& pending, std::size_t number) {
    kept_record record;
    EXPECT_TRUE(make_room(record, header(body.size(), "alice"), body.size()));
    std::copy(body.begin(), body.end(), record.body());
    record.number = number;
    return deliver_message(record, argv, pending);
  }

  // The same, for a test that expects the run to end inside it.
  static std::optional<fake::process_ended> deliver_ending(const std::string& body,
                                                           const mailer_argv& argv,
                                                           pending_children& pending,
                                                           std::size_t number) {
    try {
      deliver(body, argv, pending, number);
    } catch (const fake::process_ended& end) {
      return end;
    }
    return std::nullopt;
  }
};

hand_over result_for(int want) { return want == 0 ? hand_over::taken : hand_over::failed; }

// Catches a mailer started with the wrong program or arguments, on a pipe
// other than its own or asked for at another size than 4096 bytes, or one
// that dovrin keeps from seeing its end.
TEST_F(mailer_test, open_mailer_hands_the_child_its_pipe_and_keeps_only_the_write_end) {
  mailer_argv argv;
  fill_argv(argv, {"alice", "bob"});
  mailer started = open_mailer(argv);
  ASSERT_TRUE(started.process.valid());
  ASSERT_TRUE(started.input.valid());

  ASSERT_EQ(world().children.size(), 1u);
  const fake::child_record& child = world().children[0];
  EXPECT_EQ(child.path, "/usr/bin/rmail");
  EXPECT_EQ(child.argv, (std::vector<std::string>{"rmail", "alice", "bob"}));
  ASSERT_EQ(child.stdin_pipe, 0);
  EXPECT_EQ(world().pipes[0].capacity, 4096u);
  EXPECT_FALSE(world().pipes[0].read_end_held) << "dovrin kept the child's read end";
  EXPECT_EQ(child.others_open_at_start, std::vector<std::string>{});
  EXPECT_EQ(fake::open_handles(), std::vector<std::string>{"pipe 0 write end"});

  EXPECT_EQ(platform::write_all(started.input, "hi\n", 3), 3u);
  EXPECT_FALSE(world().children[0].saw_end_of_input);
  started.input.reset();
  EXPECT_TRUE(world().children[0].saw_end_of_input);
  EXPECT_EQ(world().children[0].received, "hi\n");
  EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
}

// Catches a start that disturbs the batch: the read-ahead and the unread
// rest must be where they were, whether the start succeeds or fails.
TEST_F(mailer_test, the_batch_is_not_disturbed_by_a_start_or_a_failed_one) {
  for (bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails ? "the start fails" : "the start succeeds");
    fresh();
    install_rmail();
    if (start_fails) world().start_fails_at = {0};
    world().input = "first line\nrest of the batch";
    world().chunk_sizes = {14};
    auto in = std::make_unique<input_stream>();
    char line[64];
    line_read first = read_line(*in, line, sizeof line);
    ASSERT_EQ(std::string(line, first.length), "first line\n");
    mailer_argv argv;
    fill_argv(argv, {"alice"});
    EXPECT_EQ(open_mailer(argv).process.valid(), !start_fails);
    char rest[64];
    std::size_t got = read_bytes(*in, rest, sizeof rest);
    EXPECT_EQ(std::string(rest, got), "rest of the batch");
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
  }
}

// Catches a failed open that leaks a pipe end, or leaves a child behind.
TEST_F(mailer_test, open_mailer_failures_leave_nothing_behind) {
  struct open_failure_case {
    const char* name;
    std::function<void(fake::world&)> arrange;
  };
  const std::vector<open_failure_case> cases = {
      {"no pipe", [](fake::world& w) { w.pipe_fails = true; }},
      {"rmail not found", [](fake::world& w) { w.programs.clear(); }},
      {"rmail cannot run", [](fake::world& w) { w.programs["/usr/bin/rmail"] = false; }},
      {"the start fails", [](fake::world& w) { w.start_fails_at = {0}; }},
  };
  for (const open_failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    c.arrange(world());
    mailer_argv argv;
    fill_argv(argv, {"alice"});
    mailer started = open_mailer(argv);
    EXPECT_FALSE(started.process.valid());
    EXPECT_FALSE(started.input.valid());
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
    EXPECT_TRUE(world().children.empty());
    expect_no_problems();
  }
}

// Catches a wrong result for a short write, a mailer with part of a body
// marked complete (an end request would spare it), or a missing pause.
TEST_F(mailer_test, deliver_message_results_completion_and_pacing) {
  struct deliver_case {
    const char* name;
    std::size_t body_size;
    fake::child_behaviour behaviour;
    bool rmail_present;
    int want_result;
    std::size_t want_received;
  };
  const std::size_t pipe = mailer_pipe_size;
  const std::vector<deliver_case> cases = {
      {"empty body", 0, {}, true, 0, 0},
      {"small body", 100, {}, true, 0, 100},
      {"large body read whole", 100000, {}, true, 0, 100000},
      {"reader gone at once, body fits the pipe", pipe, {0}, true, 0, 0},
      {"reader gone at once, body one byte larger", pipe + 1, {0}, true, -1, 0},
      {"reader takes 1000, rest fits the pipe", 1000 + pipe, {1000}, true, 0, 1000},
      {"reader takes 1000, one byte too many", 1001 + pipe, {1000}, true, -1, 1000},
      {"no rmail", 100, {}, false, -1, 0},
  };
  for (const deliver_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.rmail_present) install_rmail();
    world().behaviours = {c.behaviour};
    std::string body(c.body_size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 256);
    mailer_argv argv;
    fill_argv(argv, {"alice"});
    pending_children pending;
    EXPECT_EQ(deliver(body, argv, pending, 5), result_for(c.want_result));
    if (c.rmail_present) {
      ASSERT_EQ(world().children.size(), 1u);
      const fake::child_record& child = world().children[0];
      EXPECT_TRUE(bytes_equal(child.received, body.substr(0, c.want_received)));
      EXPECT_EQ(child.input_complete, c.want_result == 0);
      EXPECT_TRUE(child.ended);
      ASSERT_EQ(pending.count, 1u) << "a started mailer must be kept and paced";
      EXPECT_EQ(pending.records[0].number, 5u);
      EXPECT_EQ(world().sleeps.size(), 1 + idle_steps);
      EXPECT_EQ(world().standard_error, pacing_lines());
    } else {
      EXPECT_EQ(pending.count, 0u);
      EXPECT_TRUE(world().sleeps.empty());
      EXPECT_EQ(world().standard_error, "Can't mail!\n");
    }
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
  }
}

// Catches a mailer left running when its body went in short for a reason
// other than its own end: closing its pipe would tell it the part it has is
// the whole message, and it would deliver that. Catches too a kill that
// comes after the close, a mailer killed that had its body whole or had
// ended by itself, and a killed one no longer kept for collection.
TEST_F(mailer_test, a_short_body_write_kills_a_running_mailer_before_its_pipe_closes) {
  struct short_write_case {
    const char* name;
    std::size_t body_size;
    fake::child_behaviour behaviour;
    int want_result;
    std::size_t want_received;
    bool want_killed;
  };
  const std::size_t pipe = mailer_pipe_size;
  fake::child_behaviour waits_on = pipe_failing_after(3000);
  waits_on.never_ends = true;
  fake::child_behaviour reads_10_of_failing_pipe = pipe_failing_after(20);
  reads_10_of_failing_pipe.read_limit = 10;
  const std::vector<short_write_case> cases = {
      {"the pipe refuses the first byte", 100, pipe_failing_after(0), -1, 0, true},
      {"the pipe refuses the last byte", 100, pipe_failing_after(99), -1, 99, true},
      {"the pipe fails halfway through a large body", 100000, pipe_failing_after(50000), -1, 50000,
       true},
      {"a mailer that would never end by itself", 5000, waits_on, -1, 3000, true},
      {"the pipe fails just past the body", 100, pipe_failing_after(100), 0, 100, false},
      {"the reader has gone (broken pipe)", pipe + 1, {0}, -1, 0, false},
      {"the reader ended at its limit, then the pipe failed", 100, reads_10_of_failing_pipe, -1, 10,
       false},
  };
  for (const short_write_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().behaviours = {c.behaviour};
    std::string body(c.body_size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 11 + i / 256);
    mailer_argv argv;
    fill_argv(argv, {"alice"});
    pending_children pending;
    EXPECT_EQ(deliver(body, argv, pending, 3), result_for(c.want_result));

    ASSERT_EQ(world().children.size(), 1u);
    const fake::child_record& child = world().children[0];
    EXPECT_TRUE(bytes_equal(child.received, body.substr(0, c.want_received)));
    EXPECT_EQ(child.killed, c.want_killed);
    EXPECT_TRUE(child.ended) << "the run would end with the mailer still waiting on its pipe";
    const std::size_t closed = fake::event_position("close pipe 0");
    ASSERT_LT(closed, world().events.size());
    if (c.want_killed) {
      EXPECT_FALSE(child.saw_end_of_input) << "the mailer took part of a body as whole";
      EXPECT_LT(fake::event_position("kill child 0"), closed);
    }
    if (c.want_result == 0) {
      EXPECT_EQ(fake::event_position("kill child 0"), world().events.size())
          << "a mailer with its whole body was killed";
      EXPECT_TRUE(child.saw_end_of_input);
    }
    EXPECT_EQ(child.input_complete, c.want_result == 0);
    EXPECT_EQ(world().sleeps.size(), 1 + idle_steps) << "a started mailer is paced";
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});

    // Still ours to collect, once, and it ended as the kill made it end.
    ASSERT_EQ(pending.count, 1u);
    EXPECT_EQ(pending.records[0].number, 3u);
    platform::child_end end;
    ASSERT_EQ(platform::wait_for_any_child(
                  std::span<platform::child_process>(pending.children.data(), pending.count), end),
              0);
    if (c.want_killed) {
      EXPECT_EQ(end.how, platform::child_end::kind::signalled);
      EXPECT_EQ(end.code, 9u);
    } else {
      EXPECT_EQ(end.how, platform::child_end::kind::exited);
    }
  }
}

// Catches a pipe left open through the pause (rmail would sit it out
// unfed), or a mailer marked complete before its body went in.
TEST_F(mailer_test, the_body_then_complete_then_the_end_of_input_then_the_pause) {
  mailer_argv argv;
  fill_argv(argv, {"alice"});
  pending_children pending;
  ASSERT_EQ(deliver("x", argv, pending, 1), hand_over::taken);
  const std::size_t write = fake::event_position("write pipe 0 1");
  const std::size_t complete = fake::event_position("complete child 0");
  const std::size_t eof = fake::event_position("eof child 0");
  const std::size_t sleeping = fake::event_position("stderr dovrin: Sleeping\n");
  ASSERT_LT(sleeping, world().events.size());
  EXPECT_LT(write, complete);
  EXPECT_LT(complete, eof);
  EXPECT_LT(eof, sleeping);
}

// Catches an end request that kills a mailer taking its body (a pipeline
// whose last stage survives the kill would deliver the part it has), one
// that ends the run before the body is in, a mailer started after it, or
// the hold and the wait's end not logged.
TEST_F(mailer_test, an_end_request_while_a_body_goes_in_writes_it_on_and_then_ends) {
  world().on_start = [](const fake::child_record&) { fake::request_end(); };
  mailer_argv argv;
  fill_argv(argv, {"alice"});
  pending_children pending;
  const std::string body(100000, 'b');
  std::optional<fake::process_ended> end = deliver_ending(body, argv, pending, 2);
  ASSERT_TRUE(end.has_value()) << "the run went on after the request";
  EXPECT_TRUE(end->by_end_request);
  ASSERT_EQ(world().children.size(), 1u);
  const fake::child_record& child = world().children[0];
  EXPECT_FALSE(child.killed);
  EXPECT_TRUE(child.saw_end_of_input);
  EXPECT_TRUE(bytes_equal(child.received, body));
  EXPECT_TRUE(world().sleeps.empty()) << "the run paced after the request";
  std::vector<std::string> lines;
  for (const fake::log_record& r : world().log) lines.push_back(r.text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "end request held; record 2's message is going into its mailer and is written on "
            "while the mailer takes it");
  EXPECT_EQ(lines[1], "record 2's message went in whole after the end request");
  EXPECT_EQ(lines[2],
            "batch ended by end request; 0 records delivered before it; the rest begins with "
            "record 1 at offset 0");
}

// Catches a mailer that takes nothing after an end request keeping the run
// for ever, one given up on and left alive to see its input end (it would
// deliver the part it has), or the kill not logged.
TEST_F(mailer_test, a_mailer_that_stalls_after_an_end_request_is_killed_and_the_run_ends) {
  fake::child_behaviour stalls;
  stalls.read_limit = 50000;
  stalls.stalls_at_limit = true;
  world().behaviours = {stalls};
  world().end_request_on = "blocked pipe 0";
  mailer_argv argv;
  fill_argv(argv, {"alice"});
  pending_children pending;
  std::optional<fake::process_ended> end =
      deliver_ending(std::string(200000, 's'), argv, pending, 1);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->by_end_request);
  const fake::child_record& child = world().children[0];
  EXPECT_TRUE(child.killed);
  EXPECT_FALSE(child.saw_end_of_input);
  EXPECT_LT(fake::event_position("stalled pipe 0"), fake::event_position("kill child 0"));
  EXPECT_LT(fake::event_position("kill child 0"), fake::event_position("close pipe 0"));
  bool logged = false;
  for (const fake::log_record& r : world().log) {
    logged = logged || r.text ==
                           "mailer for record 1 took nothing for 10 seconds after the end "
                           "request and was killed";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace dovrin::test

// The pause after each message and the cap of ten outstanding mailers.
#include "delivery/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/mailer.h"
#include "fake_test.h"

namespace dovrin::test {
namespace {

class pacing_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    install_rmail();
  }

  // A mailer that has had its whole (empty) input; whether it has ended
  // by now is up to its behaviour in the world.
  platform::child_process fed_mailer() {
    mailer_argv argv;
    mailer started = open_mailer(argv);
    EXPECT_TRUE(started.process.valid());
    return std::move(started.process);
  }

  // `count` mailers outstanding, for records 1 to count, then the events
  // forgotten so a test sees only the pacing's own.
  void fill(pending_children& pending, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      pending.children[i] = fed_mailer();
      pending.records[i] = i + 1;
    }
    pending.count = count;
    world().events.clear();
  }
};

const std::vector<std::string> one_pause = {
    "stderr dovrin: Sleeping\n",
    "sleep 1000",
    "stderr dovrin: Idle\n",
    "idle begin",
    "sleep 500 idle",
    "sleep 500 idle",
    "sleep 500 idle",
    "sleep 500 idle",
    "idle end",
    "stderr dovrin: Regular priority\n",
};

// The pause, then the look at the mailer of the record it followed.
std::vector<std::string> pause_then_look(std::size_t child) {
  std::vector<std::string> events = one_pause;
  events.push_back("look at child " + std::to_string(child));
  return events;
}

// Catches a pause of the wrong length, out of order, or one that ends at
// the lowest priority.
TEST_F(pacing_test, one_pause_in_order_with_the_two_seconds_at_idle) {
  pending_children pending;
  platform::child_process child = fed_mailer();
  world().events.clear();
  EXPECT_TRUE(pace_after_delivery(pending, std::move(child), 1, true));
  EXPECT_EQ(world().events, pause_then_look(0));
  EXPECT_EQ(pending.count, 1u);
  EXPECT_FALSE(world().at_idle) << "the pause must end at regular priority";
}

// Catches a wait taken too early or too late: from the tenth on, and only
// then, one mailer is waited for.
TEST_F(pacing_test, wait_from_the_tenth_outstanding_child_on) {
  struct pending_case {
    std::size_t before;
    std::size_t want_after;
    bool want_wait;
  };
  const std::vector<pending_case> cases = {
      {0, 1, false},
      {1, 2, false},
      {8, 9, false},
      {9, 9, true},
  };
  for (const pending_case& c : cases) {
    SCOPED_TRACE("pending before: " + std::to_string(c.before));
    fresh();
    install_rmail();
    pending_children pending;
    fill(pending, c.before);
    platform::child_process child = fed_mailer();
    world().events.clear();
    pace_after_delivery(pending, std::move(child), c.before + 1, true);
    EXPECT_EQ(pending.count, c.want_after);
    std::vector<std::string> want = pause_then_look(c.before);
    if (c.want_wait) {
      want.insert(want.end(), {"stderr dovrin: waiting for some child to end\n", "wait",
                               "stderr dovrin: some child finished\n"});
    }
    EXPECT_EQ(world().events, want);
  }
}

// Catches a count that grows past nine or a wait skipped in a long run.
TEST_F(pacing_test, a_run_of_messages_keeps_at_most_nine_outstanding) {
  pending_children pending;
  std::vector<std::size_t> counts;
  std::vector<std::size_t> waits;
  for (std::size_t message = 1; message <= 25; ++message) {
    pace_after_delivery(pending, fed_mailer(), message, true);
    counts.push_back(pending.count);
    waits.push_back(world().waits.size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9,
                                              9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(waits, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  2,  3, 4,
                                             5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  for (const fake::child_record& c : world().children) {
    EXPECT_FALSE(c.collected && !c.released) << "a collected child still held";
  }
}

// Catches the wrong mailer let go: the one that ended is collected, and
// the others stay in their order with their record numbers.
TEST_F(pacing_test, the_wait_collects_the_child_that_ended) {
  const fake::child_behaviour running{fake::unlimited, true};
  world().behaviours.assign(10, running);
  world().behaviours[3] = {};  // ends at the end of its input
  pending_children pending;
  fill(pending, 9);
  ASSERT_TRUE(world().children[3].ended);
  pace_after_delivery(pending, fed_mailer(), 10, true);
  EXPECT_TRUE(world().children[3].collected);
  EXPECT_TRUE(world().children[3].released);
  ASSERT_EQ(pending.count, 9u);
  EXPECT_EQ(std::vector<std::size_t>(pending.records.begin(), pending.records.begin() + 9),
            (std::vector<std::size_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));
  for (std::size_t i = 0; i < 10; ++i) {
    if (i != 3) {
      EXPECT_FALSE(world().children[i].collected) << "child " << i;
    }
  }
}

// Catches a count that stays at ten when the wait fails (every later
// record would wait again on nothing).
TEST_F(pacing_test, a_failed_wait_still_lets_the_oldest_go) {
  world().wait_fails = true;
  pending_children pending;
  fill(pending, 9);
  pace_after_delivery(pending, fed_mailer(), 10, true);
  ASSERT_EQ(pending.count, 9u);
  EXPECT_EQ(pending.records[0], 2u);
  EXPECT_EQ(pending.records[8], 10u);
  EXPECT_TRUE(world().children[0].released);
}

// Catches a collected mailer's failure going unlogged, or a success logged
// as one.
TEST_F(pacing_test, a_collected_mailer_that_failed_is_logged_as_a_warning) {
  struct end_case {
    const char* name;
    platform::child_end end;
    bool want_warning;
  };
  const std::vector<end_case> cases = {
      {"exit 0", {platform::child_end::kind::exited, 0}, false},
      {"exit 75", {platform::child_end::kind::exited, 75}, true},
      {"killed by a signal", {platform::child_end::kind::signalled, 9}, true},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().behaviours.assign(10, fake::child_behaviour{fake::unlimited, true});
    world().behaviours[0] = {};
    world().behaviours[0].end = c.end;
    pending_children pending;
    fill(pending, 9);
    pace_after_delivery(pending, fed_mailer(), 10, true);
    ASSERT_TRUE(world().children[0].collected);
    std::size_t warnings = 0;
    for (const fake::log_record& r : world().log)
      warnings += r.level == platform::log_level::warning;
    EXPECT_EQ(warnings, c.want_warning ? 1u : 0u);
  }
}

// Catches a mailer that gave up before its pause ended taken for one that
// has its message (its record would be counted as delivered and lost), a
// failure not logged, a mailer still running or one that succeeded taken
// for a failure, or a mailer whose body did not go in whole looked at (its
// record has failed already).
TEST_F(pacing_test, a_mailer_that_failed_by_the_end_of_its_pause_did_not_take_its_message) {
  using kind = platform::child_end::kind;
  struct end_case {
    const char* name;
    fake::child_behaviour behaviour;
    bool body_whole;
    bool want_taken;
    std::string want_log;
  };
  const fake::child_behaviour running{fake::unlimited, true};
  const std::vector<end_case> cases = {
      {"exited 75 without reading",
       {0, false, {kind::exited, 75}},
       true,
       false,
       "mailer for record 4 exited with status 75"},
      {"exited 1 after reading",
       {fake::unlimited, false, {kind::exited, 1}},
       true,
       false,
       "mailer for record 4 exited with status 1"},
      {"ended by a signal",
       {0, false, {kind::signalled, 6}},
       true,
       false,
       "mailer for record 4 ended by signal 6"},
      {"exited 0", {}, true, true, ""},
      {"still running", running, true, true, ""},
      {"its body did not go in whole", {0, false, {kind::exited, 75}}, false, true, ""},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().behaviours = {c.behaviour};
    pending_children pending;
    platform::child_process child = fed_mailer();
    EXPECT_EQ(pace_after_delivery(pending, std::move(child), 4, c.body_whole), c.want_taken);
    EXPECT_EQ(pending.count, c.want_taken ? 1u : 0u);
    EXPECT_EQ(world().sleeps.size(), 5u) << "the pause is taken whatever the mailer did";
    std::vector<fake::log_record> want_log;
    if (!c.want_log.empty()) want_log.push_back({platform::log_level::warning, c.want_log});
    EXPECT_EQ(world().log, want_log);
    EXPECT_FALSE(world().children[0].collected) << "looked at, never collected";
  }
}

// Catches mailers that ended by the end of the batch left unlogged, a wait
// there (dovrin would stay for mailers still running), or a success logged.
TEST_F(pacing_test, the_end_of_the_batch_collects_the_ended_mailers_without_waiting) {
  using kind = platform::child_end::kind;
  const fake::child_behaviour running{fake::unlimited, true};
  world().behaviours.assign(4, running);
  pending_children pending;
  fill(pending, 4);
  // Record 2 ends well, record 3 fails; 1 and 4 still run.
  world().children[1].ended = true;
  world().children[2].ended = true;
  world().children[2].behaviour.end = {kind::exited, 75};
  collect_ended_mailers(pending);
  EXPECT_EQ(world().waits.size(), 0u) << "a blocking wait at the end of the batch";
  EXPECT_TRUE(world().children[1].collected);
  EXPECT_TRUE(world().children[2].collected);
  EXPECT_FALSE(world().children[0].collected);
  EXPECT_FALSE(world().children[3].collected);
  EXPECT_EQ(world().log,
            (std::vector<fake::log_record>{
                {platform::log_level::warning, "mailer for record 3 exited with status 75"}}));
  EXPECT_EQ(pending.count, 2u);
}

// Catches a pause whose sleeps do not add up to three seconds, here with
// the lowest class refused, so the idle work runs at ordinary priority.
// (That the real layer still runs the work then is the layer tests' to
// show, not this one's.)
TEST_F(pacing_test, the_pause_sleeps_three_seconds_when_idle_cannot_be_had) {
  world().idle_unavailable = true;
  pending_children pending;
  pace_after_delivery(pending, fed_mailer(), 1, true);
  unsigned total = 0;
  for (const fake::sleep_record& s : world().sleeps) total += s.milliseconds;
  EXPECT_EQ(total, 3000u);
  EXPECT_EQ(world().standard_error, pacing_lines());
}

}  // namespace
}  // namespace dovrin::test

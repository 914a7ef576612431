// The pause after each message, the cap of ten outstanding mailers, and the
// records kept until their mailers have taken them.
#include "delivery/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/mailer.h"
#include "fake_test.h"

namespace dovrin::test {
namespace {

using kind = platform::child_end::kind;

// A mailer that reads all, outlives its pause, and ends (as `end` says)
// when a wait blocks for it.
fake::child_behaviour ends_late(platform::child_end end = {kind::exited, 0}) {
  fake::child_behaviour b;
  b.never_ends = true;
  b.ends_when_waited = true;
  b.end = end;
  return b;
}

const fake::child_behaviour runs_on{fake::unlimited, true};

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

  // Record `number` with a body of its own, as the record loop makes it.
  static kept_record record_for(std::size_t number) {
    kept_record record;
    const std::string body = "body of record " + std::to_string(number) + "\n";
    EXPECT_TRUE(make_room(record, header(body.size(), "to" + std::to_string(number)), body.size()));
    std::copy(body.begin(), body.end(), record.body());
    record.number = number;
    record.offset = 1000 * number;
    return record;
  }

  // Paces record `number` after its mailer, the next one the world starts.
  hand_over pace(pending_children& pending, std::size_t number, bool body_whole = true) {
    kept_record record = record_for(number);
    return pace_after_delivery(pending, fed_mailer(), record, body_whole);
  }

  // `count` mailers outstanding, for records 1 to count, then the events
  // and the log forgotten so a test sees only what comes after.
  void fill(pending_children& pending, std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) pace(pending, i);
    world().events.clear();
    world().log.clear();
    world().standard_error.clear();
    world().sleeps.clear();
  }

  std::vector<std::size_t> held_numbers(const pending_children& pending) {
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < pending.count; ++i) {
      if (pending.records[i].held()) numbers.push_back(pending.records[i].number);
    }
    return numbers;
  }

  std::vector<std::size_t> failed_numbers(const pending_children& pending) {
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < pending.failed_count; ++i) {
      numbers.push_back(pending.failed[i].number);
    }
    return numbers;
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
  kept_record record = record_for(1);
  EXPECT_EQ(pace_after_delivery(pending, std::move(child), record, true), hand_over::taken);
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
    kept_record record = record_for(c.before + 1);
    pace_after_delivery(pending, std::move(child), record, true);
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
    pace(pending, message);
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
  EXPECT_EQ(tally().records_handed_over, 25u);
}

// Catches a record kept when its mailer had ended well by the look (memory
// would grow with every record), a record released while its mailer still
// runs (its failure could no longer keep it), or a record counted as handed
// over before its mailer's end was seen.
TEST_F(pacing_test, a_record_is_held_only_while_its_mailer_runs_past_its_pause) {
  struct hold_case {
    const char* name;
    fake::child_behaviour behaviour;
    bool want_held;
  };
  const std::vector<hold_case> cases = {
      {"ended well by the look", {}, false},
      {"still running at the look", ends_late(), true},
  };
  for (const hold_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().behaviours = {c.behaviour};
    pending_children pending;
    kept_record record = record_for(7);
    const std::size_t size = record.body_size;
    EXPECT_EQ(pace_after_delivery(pending, fed_mailer(), record, true), hand_over::taken);
    EXPECT_FALSE(record.held()) << "the record is still the caller's";
    ASSERT_EQ(pending.count, 1u);
    EXPECT_EQ(pending.records[0].held(), c.want_held);
    EXPECT_EQ(pending.records[0].number, 7u);
    EXPECT_EQ(tally().records_handed_over, c.want_held ? 0u : 1u);
    EXPECT_EQ(tally().bytes_handed_over, c.want_held ? 0u : size);
    if (c.want_held) {
      EXPECT_EQ(std::string(pending.records[0].body(), size), "body of record 7\n");
      EXPECT_EQ(pending.records[0].header_line(), header(size, "to7"));
    }
  }
}

// Catches a collected mailer's failure taken for a success (its record, held
// since its pause, would be lost), a success taken for a failure, the wrong
// record settled, or the failure not reported to the caller.
TEST_F(pacing_test, the_wait_settles_the_record_of_the_mailer_it_collects) {
  struct settle_case {
    const char* name;
    platform::child_end end;
    hand_over want;
    std::string want_log;
  };
  const std::vector<settle_case> cases = {
      {"exit 0", {kind::exited, 0}, hand_over::taken, ""},
      {"exit 75",
       {kind::exited, 75},
       hand_over::earlier_failed,
       "mailer for record 4 exited with status 75"},
      {"dumped core",
       {kind::signalled, 6},
       hand_over::earlier_failed,
       "mailer for record 4 ended by signal 6"},
  };
  for (const settle_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().behaviours.assign(10, runs_on);
    world().behaviours[3] = ends_late(c.end);  // record 4's
    pending_children pending;
    fill(pending, 9);
    EXPECT_EQ(held_numbers(pending), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(pace(pending, 10), c.want);
    EXPECT_TRUE(world().children[3].collected);
    EXPECT_EQ(held_numbers(pending), (std::vector<std::size_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));
    if (c.want == hand_over::taken) {
      EXPECT_EQ(pending.failed_count, 0u);
      EXPECT_EQ(tally().records_handed_over, 1u);
      EXPECT_TRUE(world().log.empty());
    } else {
      ASSERT_EQ(failed_numbers(pending), std::vector<std::size_t>{4});
      EXPECT_EQ(std::string(pending.failed[0].body(), pending.failed[0].body_size),
                "body of record 4\n");
      EXPECT_EQ(tally().records_handed_over, 0u);
      EXPECT_EQ(world().log,
                (std::vector<fake::log_record>{{platform::log_level::warning, c.want_log}}));
    }
  }
}

// Catches a count that stays at ten when the wait fails (every later
// record would wait again on nothing), or the oldest's record, held and
// never seen to end, counted as handed over.
TEST_F(pacing_test, a_failed_wait_still_lets_the_oldest_go_and_keeps_its_record) {
  world().behaviours.assign(10, runs_on);
  world().wait_fails = true;
  pending_children pending;
  fill(pending, 9);
  EXPECT_EQ(pace(pending, 10), hand_over::earlier_failed);
  ASSERT_EQ(pending.count, 9u);
  EXPECT_EQ(pending.records[0].number, 2u);
  EXPECT_EQ(pending.records[8].number, 10u);
  EXPECT_TRUE(world().children[0].released);
  EXPECT_EQ(failed_numbers(pending), std::vector<std::size_t>{1});
  EXPECT_EQ(world().log,
            (std::vector<fake::log_record>{
                {platform::log_level::warning, "mailer for record 1 ended in an unknown way"}}));
}

// Catches a mailer that gave up before its pause ended taken for one that
// has its message (its record would be counted as delivered and lost), a
// failure not logged, a mailer still running or one that succeeded taken
// for a failure, or a mailer whose body did not go in whole looked at (its
// record has failed already) or let go uncollected.
TEST_F(pacing_test, a_mailer_that_failed_by_the_end_of_its_pause_did_not_take_its_message) {
  struct end_case {
    const char* name;
    fake::child_behaviour behaviour;
    bool body_whole;
    hand_over want;
    std::size_t want_outstanding;
    std::string want_log;
  };
  // Built by assignment: GCC 12 at -O3 takes the aggregate's defaulted
  // string member, in a braced list, for one used uninitialized.
  const auto behaviour = [](std::size_t read_limit, bool never_ends, platform::child_end end) {
    fake::child_behaviour b;
    b.read_limit = read_limit;
    b.never_ends = never_ends;
    b.end = end;
    return b;
  };
  const std::vector<end_case> cases = {
      {"exited 75 without reading", behaviour(0, false, {kind::exited, 75}), true,
       hand_over::failed, 0, "mailer for record 4 exited with status 75"},
      {"exited 1 after reading", behaviour(fake::unlimited, false, {kind::exited, 1}), true,
       hand_over::failed, 0, "mailer for record 4 exited with status 1"},
      {"ended by a signal", behaviour(0, false, {kind::signalled, 6}), true, hand_over::failed, 0,
       "mailer for record 4 ended by signal 6"},
      {"exited 0", behaviour(fake::unlimited, false, {kind::exited, 0}), true, hand_over::taken, 1,
       ""},
      {"still running", runs_on, true, hand_over::taken, 1, ""},
      {"its body did not go in whole", behaviour(0, false, {kind::exited, 75}), false,
       hand_over::failed, 1, ""},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().behaviours = {c.behaviour};
    pending_children pending;
    kept_record record = record_for(4);
    EXPECT_EQ(pace_after_delivery(pending, fed_mailer(), record, c.body_whole), c.want);
    EXPECT_EQ(record.held(), c.want == hand_over::failed) << "the failed record is the caller's";
    EXPECT_EQ(pending.count, c.want_outstanding);
    EXPECT_EQ(world().sleeps.size(), 5u) << "the pause is taken whatever the mailer did";
    std::vector<fake::log_record> want_log;
    if (!c.want_log.empty()) want_log.push_back({platform::log_level::warning, c.want_log});
    EXPECT_EQ(world().log, want_log);
    EXPECT_FALSE(world().children[0].collected) << "looked at, never collected";
    EXPECT_EQ(fake::event_position("look at child 0") < world().events.size(), c.body_whole);
  }
}

// Catches mailers still running at the end of the batch not waited for (a
// late failure would be lost behind status 0), failures left in the order
// they were collected instead of the batch's, records of mailers that ended
// well kept, a failure unlogged, or the wait showing on standard error.
TEST_F(pacing_test, settling_waits_for_every_mailer_and_orders_the_failed_records) {
  world().behaviours = {
      ends_late(), ends_late({kind::exited, 75}), {}, ends_late({kind::signalled, 9}), ends_late()};
  pending_children pending;
  fill(pending, 5);
  EXPECT_EQ(held_numbers(pending), (std::vector<std::size_t>{1, 2, 4, 5}));
  // Record 4's mailer ends now, before record 2's, which ends only when
  // waited for.
  world().children[3].ended = true;
  world().children[3].end_order = 100;
  settle_outstanding(pending);
  EXPECT_EQ(pending.count, 0u);
  for (const fake::child_record& c : world().children) EXPECT_TRUE(c.collected);
  EXPECT_EQ(failed_numbers(pending), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(tally().records_handed_over, 3u);
  EXPECT_EQ(world().log,
            (std::vector<fake::log_record>{
                {platform::log_level::warning, "mailer for record 4 ended by signal 9"},
                {platform::log_level::warning, "mailer for record 2 exited with status 75"}}));
  EXPECT_EQ(world().standard_error, "");
}

// Catches an end request's log line naming a record after one still held
// or failed, or one held taken for the record in hand, so the batch would
// be fed again from a point past a message not handed over.
TEST_F(pacing_test, the_first_record_not_handed_over_is_the_lowest_held_or_failed) {
  struct first_case {
    const char* name;
    std::vector<std::size_t> held;
    std::vector<std::size_t> failed;
    std::size_t next;
    std::size_t want;
  };
  const std::vector<first_case> cases = {
      {"nothing outstanding", {}, {}, 5, 5},
      {"one held", {3}, {}, 5, 3},
      {"held and failed", {4, 6}, {2}, 7, 2},
      {"a failed one after a held one", {2}, {4}, 7, 2},
  };
  for (const first_case& c : cases) {
    SCOPED_TRACE(c.name);
    pending_children pending;
    for (std::size_t number : c.held) pending.records[pending.count++] = record_for(number);
    pending.records[pending.count++].number = 1;  // released: handed over
    for (std::size_t number : c.failed) pending.failed[pending.failed_count++] = record_for(number);
    pending.next_number = c.next;
    pending.next_offset = 1000 * c.next;
    std::size_t number = 0;
    std::uint64_t offset = 0;
    first_not_handed_over(pending, number, offset);
    EXPECT_EQ(number, c.want);
    EXPECT_EQ(offset, 1000 * c.want);
  }
}

// Catches a pause whose sleeps do not add up to three seconds, here with
// the lowest class refused, so the idle work runs at ordinary priority.
// (That the real layer still runs the work then is the layer tests' to
// show, not this one's.)
TEST_F(pacing_test, the_pause_sleeps_three_seconds_when_idle_cannot_be_had) {
  world().idle_unavailable = true;
  pending_children pending;
  pace(pending, 1);
  unsigned total = 0;
  for (const fake::sleep_record& s : world().sleeps) total += s.milliseconds;
  EXPECT_EQ(total, 3000u);
  EXPECT_EQ(total, pause_milliseconds);
  EXPECT_EQ(world().standard_error, pacing_lines());
}

}  // namespace
}  // namespace dovrin::test

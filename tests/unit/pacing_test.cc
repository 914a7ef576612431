// The pause after each message and the cap of ten outstanding mailers.
#include "delivery/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/mailer.h"
#include "fake_test.h"

namespace dovrin::test {
namespace {

class pacing_test : public fake_test {};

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

TEST_F(pacing_test, one_pause_in_order_with_the_two_seconds_at_idle) {
  int pending = 0;
  pace_after_delivery(pending);
  EXPECT_EQ(world().events, one_pause);
  EXPECT_EQ(pending, 1);
  EXPECT_FALSE(world().at_idle) << "the pause must end at regular priority";
}

TEST_F(pacing_test, wait_from_the_tenth_outstanding_child_on) {
  std::vector<std::string> with_wait = one_pause;
  with_wait.insert(with_wait.end(), {"stderr dovrin: waiting for some child to end\n", "wait",
                                     "stderr dovrin: some child finished\n"});
  struct pending_case {
    int before;
    int want_after;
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
    int pending = c.before;
    pace_after_delivery(pending);
    EXPECT_EQ(pending, c.want_after);
    EXPECT_EQ(world().events, c.want_wait ? with_wait : one_pause);
  }
}

TEST_F(pacing_test, a_run_of_messages_keeps_at_most_nine_counted) {
  int pending = 0;
  std::vector<int> counts;
  std::vector<int> waits;
  for (int message = 1; message <= 25; ++message) {
    pace_after_delivery(pending);
    counts.push_back(pending);
    waits.push_back(world().waits);
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9,
                                      9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(waits, (std::vector<int>{0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  2,  3, 4,
                                     5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(pacing_test, the_wait_collects_a_child_that_has_ended) {
  install_rmail();
  world().behaviours = {{fake::unlimited, true}, {}, {fake::unlimited, true}};
  mailer_argv argv;
  argv.entry[0] = "rmail";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_mailer(argv).valid());
  ASSERT_TRUE(world().children[1].ended);
  ASSERT_FALSE(world().children[0].ended);
  int pending = 9;
  pace_after_delivery(pending);
  EXPECT_TRUE(world().children[1].collected);
  EXPECT_FALSE(world().children[0].collected);
  EXPECT_EQ(pending, 9);
}

TEST_F(pacing_test, the_pause_takes_its_time_when_idle_cannot_be_had) {
  world().idle_unavailable = true;
  int pending = 0;
  pace_after_delivery(pending);
  unsigned total = 0;
  for (const fake::sleep_record& s : world().sleeps) total += s.milliseconds;
  EXPECT_EQ(total, 3000u);
  EXPECT_EQ(world().standard_error, "dovrin: Sleeping\ndovrin: Idle\ndovrin: Regular priority\n");
}

}  // namespace
}  // namespace dovrin::test

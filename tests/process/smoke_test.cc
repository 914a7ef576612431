// The harness itself: a clean batch reaches the recording stand-in.
#include <gtest/gtest.h>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

// Catches a harness that cannot run dovrin or read back what the stand-in recorded (argv, input,
// SIGPIPE, descriptors).
TEST(harness, clean_batch_reaches_the_stand_in) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options run;
  run.env = mail.env();
  run.input = record("alice bob", "hello\n") + record("carol", "");
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"rmail", "alice", "bob"}));
  EXPECT_EQ(calls[0].input, "hello\n");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"rmail", "carol"}));
  EXPECT_EQ(calls[1].input, "");
  EXPECT_EQ(calls[0].sigpipe, "default");
  EXPECT_EQ(calls[0].fds, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace dovrin::test

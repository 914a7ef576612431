// Shared pieces of the unit tests that run the logic over the in-memory
// platform: a fixture that starts each test from a clean world and fails
// the test when the logic did something a real run could not survive; the
// batch text comes from support/batch_text.h, as in every suite.
//
// Convention of these tests, as of every suite: each TEST is named for the
// behaviour it holds the code to, and a one-line comment above it,
// "// Catches ...", says which fault it catches.
//
// Owns nothing beyond the fake's world, which each test resets.
// Failure: through GoogleTest expectations only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/batch_reader.h"
#include "report/report.h"
#include "support/batch_text.h"
#include "support/bytes_equal.h"
#include "support/fake_platform.h"

namespace dovrin::test {

class fake_test : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    tally() = run_tally{};
  }
  void TearDown() override { expect_no_problems(); }

  // For tests that reset the world between the cases of a table.
  void expect_no_problems() {
    for (const std::string& p : fake::state().problems) ADD_FAILURE() << "fake platform: " << p;
    fake::state().problems.clear();
  }

  // Between the cases of a table: the previous case's problems are
  // reported before the world is cleared.
  void fresh() {
    expect_no_problems();
    fake::reset();
    tally() = run_tally{};
  }

  fake::world& world() { return fake::state(); }

  // A runnable rmail at /usr/bin/rmail, found through PATH.
  void install_rmail() {
    world().environment.emplace_back("PATH", "/usr/local/bin:/usr/bin");
    world().programs["/usr/bin/rmail"] = true;
  }

  // What a finished run must leave: dovrin holds nothing open, every
  // mailer saw the end of its input (or ended before), and none was
  // started while dovrin held another pipe or file open.
  void expect_clean_end() {
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
    for (const fake::child_record& c : world().children) {
      SCOPED_TRACE("child started for " + (c.argv.size() > 1 ? c.argv[1] : c.argv[0]));
      EXPECT_TRUE(c.saw_end_of_input || c.ended) << "it would wait for input for ever";
      EXPECT_EQ(c.others_open_at_start, std::vector<std::string>{});
    }
  }
};

// A mailer that reads all it is given, on a pipe that refuses every byte
// past `bytes` (a write error with the mailer still running).
inline fake::child_behaviour pipe_failing_after(std::size_t bytes) {
  fake::child_behaviour behaviour;
  behaviour.pipe_fails_after = bytes;
  return behaviour;
}

// Runs the entry routine as the program would; the status is what main
// returned or what the process ended with.
inline int run_dovrin(std::vector<std::string> args = {}) {
  std::vector<std::string> words{"dovrin"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  try {
    return dovrin_main(static_cast<int>(words.size()), argv.data());
  } catch (const fake::process_ended& end) {
    return end.status;
  }
}

}  // namespace dovrin::test

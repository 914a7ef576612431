// Mailers that fail after their record's pause, seen from outside: the
// record is not handed over until its mailer has ended with 0, so a late
// failure keeps its record, whatever came after it, and the status says so.
//
// The failing mailers read their whole message, then wait for a flag the
// test sets once dovrin is past their pause and blocked in a wait (at the
// end of the batch, or with ten outstanding), and only then exit failing:
// the failure is late by construction, not by a guessed delay. The others
// wait for a second flag, set once dovrin has collected the failing ones,
// so which mailer a wait collects is the test's choice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

// The stand-in started for the record of `address`, from the arguments it
// writes before its wait; 0 when there is none yet.
long mailer_of(const std::string& records, const std::string& address) {
  for (const std::string& name : list_dir(records)) {
    const std::string argv = records + "/" + name + "/argv";
    if (::access(argv.c_str(), F_OK) != 0) continue;
    if (read_file(argv).find(std::string(1, '\0') + address + '\0') != std::string::npos) {
      return std::stol(name);
    }
  }
  return 0;
}

struct late_case {
  const char* name;
  std::size_t records;
  std::vector<std::size_t> failing;     // records whose mailers exit 1 late
  std::size_t release_once_started;     // the flag is set once this many have started
  std::vector<std::size_t> want_saved;  // the file's records, in order, after its first line
};

// Catches a mailer that reads its message and fails after its pause taken as having it (the run
// says 0 and the message is gone), a second late failure lost, a record that ended well saved again
// (it would be delivered twice), records saved out of the batch's order, or the unread rest left
// out after a failure the ten-outstanding wait found.
TEST(late_failure, a_record_whose_mailer_fails_after_its_pause_is_saved) {
  const std::vector<late_case> cases = {
      {"one fails late, the records after it end well", 4, {2}, 4, {2}},
      {"two fail late", 5, {2, 4}, 5, {2, 4}},
      {"the last one fails late", 3, {3}, 3, {3}},
      {"the ten-outstanding wait finds one", 12, {1}, 10, {1, 11, 12}},
  };
  for (const late_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string flag = scratch / "flag";
    const std::string failing_flag = scratch / "failing-flag";
    std::vector<std::string> records;
    std::string batch;
    std::string rules;
    for (std::size_t i = 1; i <= c.records; ++i) {
      const std::string address = std::string("r") + std::to_string(i);
      records.push_back(record(address, patterned_body(2000 + i, static_cast<unsigned>(i))));
      batch += records.back();
      const bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
      // Every mailer waits, so the ten-outstanding wait can collect only a
      // mailer the test lets go.
      rules += address + " WAIT_FOR=" + (fails ? failing_flag + " EXIT_STATUS=1" : flag) + "\n";
    }
    run_options options = mail.options(batch, {{"RMAIL_BY_ADDRESS", rules}});
    run_result got;
    {
      dovrin_run run(options);
      ASSERT_TRUE(
          wait_until([&] { return list_dir(mail.records).size() >= c.release_once_started; }, 20));
      ASSERT_TRUE(wait_until_waiting_for_child(run.pid(), 20)) << "dovrin never waits";
      EXPECT_TRUE(list_dir(mail.base).empty()) << "saved before the mailers ended";
      write_file(failing_flag, "");
      // A mailer is gone from the process table once dovrin has collected it.
      for (std::size_t n : c.failing) {
        if (n > c.release_once_started) continue;  // not started yet
        // Its record directory can be there before its arguments are.
        long pid = 0;
        wait_until(
            [&] {
              return (pid = mailer_of(mail.records, std::string("r").append(std::to_string(n)))) >
                     0;
            },
            20);
        ASSERT_GT(pid, 0) << "record " << n << "'s mailer has not written its arguments";
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_TRUE(wait_until([&] { return ::access(proc.c_str(), F_OK) != 0; }, 20));
      }
      ASSERT_TRUE(wait_until_waiting_for_child(run.pid(), 20));
      EXPECT_TRUE(list_dir(mail.base).empty()) << "saved before the mailers ended";
      write_file(flag, "");
      got = run.wait();
    }
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 33) << got.error_output;
    std::string want = "Error: Can't send\n";
    for (std::size_t n : c.want_saved) want += records[n - 1];
    EXPECT_TRUE(bytes_equal(mail.saved_file(), want)) << got.error_output;
    // The failing mailers had their messages whole: what failed was their
    // own handing on.
    std::vector<rmail_call> calls = recorded_calls(mail.records, list_dir(mail.records).size());
    for (std::size_t n : c.failing) {
      bool seen = false;
      for (const rmail_call& call : calls) {
        if (call.argv.size() == 2 && call.argv[1] == std::string("r") + std::to_string(n)) {
          seen = true;
          EXPECT_TRUE(
              bytes_equal(call.input, records[n - 1].substr(records[n - 1].find('\n') + 1)));
        }
      }
      EXPECT_TRUE(seen) << "record " << n << "'s mailer left no record";
    }
  }
}

}  // namespace
}  // namespace dovrin::test

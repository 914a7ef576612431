// The pause after each delivered record and the cap of ten outstanding
// mailers, seen from outside the real binary: the messages and their order,
// a wait that really holds the next record back, the priority the mailers
// inherit, and the time the installed program's pause takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

using words = std::vector<std::string>;

// Records addressed to r1, r2, ... with bodies naming them.
std::string numbered_batch(std::size_t count) {
  std::string batch;
  for (std::size_t i = 1; i <= count; ++i) {
    batch += record(std::string("r").append(std::to_string(i)),
                    std::string("message ").append(std::to_string(i)).append("\n"));
  }
  return batch;
}

void expect_numbered_deliveries(const std::vector<rmail_call>& calls, std::size_t count) {
  ASSERT_EQ(calls.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_EQ(calls[i].argv, (words{"rmail", std::string("r").append(std::to_string(i + 1))}));
    EXPECT_EQ(calls[i].input, "message " + std::to_string(i + 1) + "\n");
  }
}

std::size_t count_entries_holding(const std::string& dir, const std::string& file) {
  std::size_t found = 0;
  for (const std::string& name : list_dir(dir)) {
    found += ::access((dir + "/" + name + "/" + file).c_str(), F_OK) == 0;
  }
  return found;
}

// Catches a pause message missing, doubled or out of order after a record, or the wait messages
// before the tenth record or missing from it on.
TEST(pacing_messages, each_record_paced_in_order_and_waits_from_the_tenth_on) {
  struct {
    std::string name;
    std::size_t records;
  } cases[] = {
      {"one record", 1},
      {"two records", 2},
      {"nine records: no wait", 9},
      {"ten records: the tenth waits", 10},
      {"twelve records: the tenth to twelfth wait", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = numbered_batch(c.records);
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    EXPECT_EQ(got.error_output, pacing_messages(c.records));
    expect_numbered_deliveries(recorded_calls(mail.records, c.records), c.records);
  }
}

// Catches an eleventh mailer started while ten are outstanding and none has ended.
TEST(pacing_wait, eleventh_record_held_back_until_a_child_ends) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string flag = scratch / "let-rmail-exit";
  run_options run;
  run.env = mail.env();
  run.env.push_back({"RMAIL_WAIT_FOR", flag});
  run.input = numbered_batch(11);
  run.timeout_seconds = 60;

  // However the test leaves, the mailers are let go before the run is
  // waited for.
  struct release_mailers {
    const std::string& flag;
    ~release_mailers() {
      if (::access(flag.c_str(), F_OK) != 0) write_file(flag, "");
    }
  };
  dovrin_run running(run);
  release_mailers release{flag};

  // A stand-in has written everything but "done" once it blocks on the flag.
  ASSERT_TRUE(wait_until([&] { return count_entries_holding(mail.records, "policy") >= 10; }, 30))
      << count_entries_holding(mail.records, "policy") << " mailers started";
  // dovrin blocked in its wait with ten children cannot start an eleventh
  // until one ends; one started before the wait would be its child already.
  ASSERT_TRUE(wait_until_waiting_for_child(running.pid(), 30)) << "dovrin never waits for a child";
  EXPECT_EQ(children_of(running.pid()).size(), 10u);
  EXPECT_EQ(list_dir(mail.records).size(), 10u);
  EXPECT_EQ(count_entries_holding(mail.records, "done"), 0u);

  write_file(flag, "");
  run_result got = running.wait();
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(got.error_output, pacing_messages(11));
  expect_numbered_deliveries(recorded_calls(mail.records, 11), 11);
}

// Catches a mailer left at the idle class after a pause, run as root or as another user.
TEST(pacing_priority, mailers_after_a_pause_run_at_regular_priority) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dovrin as another user";
  struct {
    std::string name;
    words prefix;
    uid_t want_owner;
  } cases[] = {
      {"as root", {}, 0},
      {"as uid 65534",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
    mail_setup mail(scratch);
    run_options run;
    // The installed program: in the test build no thread is made for the
    // idle part of the pause, so only this one shows the way back.
    run.binary = dovrin_path();
    run.env = mail.env();
    run.prefix = c.prefix;
    run.input = numbered_batch(2);
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    EXPECT_EQ(got.error_output, pacing_messages(2));
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    expect_numbered_deliveries(calls, 2);
    for (const rmail_call& call : calls) {
      SCOPED_TRACE(call.argv.back());
      EXPECT_EQ(call.policy, "other");
      // Proof that the run was the user it was meant to be.
      struct stat info;
      ASSERT_EQ(::stat((mail.records + "/" + std::to_string(call.pid)).c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, c.want_owner);
    }
  }
}

// The sleeps the installed program asks the system for, in order, in
// milliseconds, read from an strace log of nanosleep and clock_nanosleep.
std::vector<long> requested_sleeps(const std::string& trace) {
  std::vector<long> sleeps;
  std::string text = read_file(trace);
  std::size_t at = 0;
  for (;;) {
    std::size_t call = text.find("nanosleep(", at);
    if (call == std::string::npos) return sleeps;
    std::size_t sec = text.find("tv_sec=", call);
    std::size_t nsec = text.find("tv_nsec=", call);
    at = call + 1;
    if (sec == std::string::npos || nsec == std::string::npos) continue;
    long seconds = std::stol(text.substr(sec + 7));
    long nanoseconds = std::stol(text.substr(nsec + 8));
    sleeps.push_back(seconds * 1000 + nanoseconds / 1000000);
    at = nsec;
  }
}

// Catches an installed program that asks for less than one second and four half seconds per record,
// takes less than three seconds for each, or says something else.
TEST(pacing_real_pause, installed_program_pauses_three_seconds_per_record) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string trace = scratch.path() + "/sleeps.trace";
  run_options run;
  run.binary = dovrin_path();
  run.env = mail.env();
  run.input = numbered_batch(2);
  if (::access("/usr/bin/strace", X_OK) == 0 && !wrapper_active()) {
    run.prefix = {
        "/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=nanosleep,clock_nanosleep"};
    // LeakSanitizer cannot work under ptrace.
    run.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  }
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  // Only the lower bound is the program's: how much longer a run takes is
  // the machine's load, not the pause.
  EXPECT_GE(got.seconds, 6.0);
  EXPECT_EQ(got.error_output, pacing_messages(2));
  expect_numbered_deliveries(recorded_calls(mail.records, 2), 2);
  if (!run.prefix.empty()) {
    const std::vector<long> want{1000, 500, 500, 500, 500, 1000, 500, 500, 500, 500};
    EXPECT_EQ(requested_sleeps(trace), want);
  }
}

}  // namespace
}  // namespace dovrin::test

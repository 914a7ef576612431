// The notice to postmaster as its rmail receives it after a failure, and
// the exit status that tells the caller whether the batch was reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

using environment = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> postmaster_argv = {"rmail", "postmaster"};

std::string notice_after_date(const std::string& reason, const std::string& name) {
  std::string text = "From: uucp (UUCP Batch Mail Service)\n";
  text += "To: postmaster\n";
  text += "Subject: batch receiption failed\n\n";
  text += "ERROR: " + reason + ".\nBatch saved in " + name + "\n\n";
  return text;
}

// Sets TZ for this test process and puts the old value back afterwards, so
// the expected local time is computed under the zone dovrin runs in.
class time_zone_setting {
 public:
  explicit time_zone_setting(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~time_zone_setting() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  time_zone_setting(const time_zone_setting&) = delete;
  time_zone_setting& operator=(const time_zone_setting&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// "From uucp " and the local date as "Www Mmm DD HH:MM:SS YYYY", English
// names (the test process runs in the C locale).
std::string date_line_at(std::time_t when) {
  struct tm local;
  ::localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "From uucp %a %b %d %H:%M:%S %Y\n", &local);
  return text;
}

// A zone 5:30 east of UTC: a notice dated in UTC, or in whole hours off,
// cannot pass for it.
std::string zone_east_of_utc() {
  struct stat info;
  return ::stat("/usr/share/zoneinfo/Asia/Kolkata", &info) == 0 ? "Asia/Kolkata" : "IST-5:30";
}

// Catches a notice off its form by a byte, holding a carriage return, or dated in UTC or in a zone
// rounded to whole hours.
TEST(postmaster_notice, notice_is_exact_and_dated_in_local_time) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string zone = zone_east_of_utc();
  time_zone_setting tz(zone);
  {
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    ASSERT_EQ(local.tm_gmtoff, 5 * 3600 + 30 * 60) << "zone " << zone << " is not in effect";
  }

  run_options run;
  run.env = mail.env({{"TZ", zone}});
  run.input = "x000005 abcd dave\nhello";
  const std::time_t before = std::time(nullptr);
  run_result got = run_dovrin(run);
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(got.status, 33) << got.error_output;
  EXPECT_EQ(got.error_output, "");

  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, postmaster_argv);
  const std::string& notice = calls[0].input;
  EXPECT_EQ(notice.find('\r'), std::string::npos);

  const std::size_t first_line = notice.find('\n');
  ASSERT_NE(first_line, std::string::npos) << notice;
  const std::string date_line = notice.substr(0, first_line + 1);
  EXPECT_EQ(date_line.size(), 35u) << date_line;
  bool dated_now = false;
  for (std::time_t t = before - 5; t <= after + 5 && !dated_now; ++t)
    dated_now = date_line == date_line_at(t);
  EXPECT_TRUE(dated_now) << "got " << ::testing::PrintToString(date_line) << ", want about "
                         << ::testing::PrintToString(date_line_at(before)) << " (" << zone << ")";

  const std::string name = only_entry(mail.base + "/Errors");
  EXPECT_EQ(notice.substr(first_line + 1),
            notice_after_date("Header line corrupted (bad length)", name));
}

// Catches a notice with the wrong reason for a kind of failure, or the file named by more than its
// bare name.
TEST(postmaster_notice, notice_names_the_reason_and_the_file) {
  struct reason_case {
    const char* name;
    std::string input;
    std::string reason;
    // No rmail while the record is delivered; one appears while the rest is
    // being saved, so the record's start fails and postmaster's does not.
    bool rmail_only_after_the_failure;
  };
  std::string many_addresses;
  for (int i = 0; i < 97; ++i) many_addresses += " u" + std::to_string(i);
  const std::vector<reason_case> cases = {
      {"header fault", "0000005 abcd\tdave\nhello",
       "Header line corrupted (no space after checksum)", false},
      {"too many addresses", "0000005 abcd" + many_addresses + "\nhello",
       "Header line corrupted (Too many args)", false},
      {"short body", "0000050 abcd dave\nhello", "Can't read data", false},
      {"mailer cannot be started", "0000005 abcd dave\nhello", "Can't send", true},
  };
  for (const reason_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string errors = mail.base + "/Errors";
    run_options run;
    run.env = mail.env();
    run_result got;
    if (c.rmail_only_after_the_failure) {
      const std::string rmail = mail.bin + "/rmail";
      ASSERT_EQ(::unlink(rmail.c_str()), 0);
      run.test_feeds_input = true;
      dovrin_run running(run);
      ASSERT_TRUE(running.feed(c.input));
      // dovrin now saves the rest and waits for more of it.
      ASSERT_TRUE(wait_until(
          [&] { return running.error_output_so_far().find("Can't mail!\n") != std::string::npos; },
          20));
      ASSERT_EQ(::symlink(recording_rmail_path().c_str(), rmail.c_str()), 0);
      running.end_input();
      got = running.wait();
    } else {
      run.input = c.input;
      got = run_dovrin(run);
    }
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_EQ(got.error_output, c.rmail_only_after_the_failure ? "Can't mail!\n" : "");

    std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, postmaster_argv);
    ASSERT_GE(calls[0].input.size(), 35u);
    EXPECT_EQ(calls[0].input.substr(35), notice_after_date(c.reason, only_entry(errors)));
  }
}

// Catches postmaster with no rmail on PATH not ending in 44 with its complaint, or the saved file
// removed or changed.
TEST(postmaster_notice, unreachable_postmaster_gives_44_and_keeps_the_file) {
  struct missing_case {
    const char* name;
    bool rmail_in_errors;
    bool command_file_on_path;
  };
  const std::vector<missing_case> cases = {
      {"no rmail anywhere", false, false},
      {"rmail only in the Errors directory", true, false},
      {"only rmail.cmd on PATH, no COMSPEC", false, true},
  };
  for (const missing_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string empty_bin = scratch / "empty_bin";
    const std::string errors = mail.base + "/Errors";
    make_dir(empty_bin, 0755);
    std::vector<std::string> besides;
    if (c.rmail_in_errors) {
      make_dir(errors, 0700);
      ASSERT_EQ(::symlink(recording_rmail_path().c_str(), (errors + "/rmail").c_str()), 0);
      besides.push_back("rmail");
    }
    if (c.command_file_on_path) write_file(empty_bin + "/rmail.cmd", "#!/bin/sh\nexit 0\n", 0755);
    run_options run;
    run.env = {{"PATH", empty_bin}, {"RMAIL_RECORD_DIR", mail.records}, {"DOVRIN", mail.base}};
    run.input = "x000005 abcd dave\nhello";
    ASSERT_EQ(rmail_along(empty_bin, mail.work), "") << "an rmail is along PATH";
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 44);
    EXPECT_EQ(got.error_output, "Can't mail to postmaster!\n");
    const std::string name = only_entry(errors, besides);
    if (!name.empty()) {
      EXPECT_EQ(read_file(errors + "/" + name),
                "Error: Header line corrupted (bad length)\nx000005 abcd dave\nhello");
    }
    EXPECT_TRUE(list_dir(mail.records).empty());
  }
}

// Catches postmaster's mailer judged by the write of the notice rather than by its end: one that
// fails (a mail system with its configuration gone) would leave the saved batch untold behind 33,
// and one that read nothing but ended well would turn 33 into 44. A mailer still running after
// the wait is no failure: 33.
TEST(postmaster_notice, postmaster_mailer_is_judged_by_how_it_ends) {
  struct postmaster_case {
    const char* name;
    std::string rule;  // RMAIL_BY_ADDRESS for postmaster
    int want_status;
    std::string want_error_output;
  };
  const std::vector<postmaster_case> cases = {
      {"reads nothing, ends well", "postmaster READ_LIMIT=0", 33, ""},
      {"reads nothing after a delay, ends well", "postmaster READ_LIMIT=0 DELAY_MS=50", 33, ""},
      {"reads it all and exits 75", "postmaster EXIT_STATUS=75", 44, "Can't mail to postmaster!\n"},
      {"reads it all and exits 1 a second later", "postmaster EXIT_STATUS=1 DELAY_MS=1000", 44,
       "Can't mail to postmaster!\n"},
      {"reads nothing and exits 1", "postmaster READ_LIMIT=0 EXIT_STATUS=1", 44,
       "Can't mail to postmaster!\n"},
      {"killed after reading", "postmaster KILL_AFTER=2000000000", 44,
       "Can't mail to postmaster!\n"},
      {"still running after the wait", "postmaster WAIT_FOR=@", 33, ""},
  };
  for (const postmaster_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    std::string rule = c.rule;
    const std::string flag = scratch / "flag";
    if (const std::size_t at = rule.find('@'); at != std::string::npos) rule.replace(at, 1, flag);
    run_options run;
    run.env = mail.env({{"RMAIL_BY_ADDRESS", rule}});
    run.input = "x000005 abcd dave\nhello";
    run_result got = run_dovrin(run);
    write_file(flag, "");
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.error_output, c.want_error_output);
    EXPECT_EQ(mail.saved().size(), 1u) << "the file is kept whatever postmaster's mailer did";
    if (rule.find("KILL_AFTER") != std::string::npos) continue;  // it leaves no record
    std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, postmaster_argv);
  }
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct release_on_exit {
  std::string flag;
  std::string records;
  ~release_on_exit() {
    try {
      write_file(flag, "");
      recorded_calls(records, list_dir(records).size(), 10);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "could not release the blocked mailers: " << e.what();
    }
  }
};

// Catches the rest saved while mailers of earlier records still run (one that then failed would
// lose its record), the wait for them shown as the ten-outstanding wait, or a record that ended
// well saved again.
TEST(postmaster_notice, the_rest_is_saved_once_every_outstanding_mailer_has_ended) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string flag = scratch / "flag";
  release_on_exit release{flag, mail.records};
  std::string input;
  for (int i = 0; i < 9; ++i)
    input += record("user" + std::to_string(i), "message " + std::to_string(i) + "\n");
  input += "x000005 abcd dave\nhello";
  run_options run;
  run.env = mail.env({{"RMAIL_WAIT_FOR", flag}});
  run.input = input;
  run_result got;
  {
    dovrin_run running(run);
    auto all_recorded = [&] {
      std::vector<std::string> dirs = list_dir(mail.records);
      if (dirs.size() != 9) return false;
      for (const std::string& dir : dirs) {
        if (!exists(mail.records + "/" + dir + "/policy")) return false;
      }
      return true;
    };
    ASSERT_TRUE(wait_until(all_recorded, 20)) << list_dir(mail.records).size() << " recorded";
    ASSERT_TRUE(wait_until_waiting_for_child(running.pid(), 20)) << "dovrin never waits";
    EXPECT_TRUE(list_dir(mail.base).empty()) << "the rest was saved with mailers still running";
    EXPECT_EQ(list_dir(mail.records).size(), 9u) << "postmaster was told too early";
    write_file(flag, "");
    got = running.wait();
  }
  EXPECT_EQ(got.status, 33) << got.error_output;
  EXPECT_EQ(got.error_output.find("waiting for some child"), std::string::npos) << got.error_output;
  std::vector<rmail_call> calls = recorded_calls(mail.records, 10);
  ASSERT_EQ(calls.size(), 10u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(calls[i].argv, (std::vector<std::string>{"rmail", "user" + std::to_string(i)}));
    EXPECT_EQ(calls[i].input, "message " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(calls[9].argv, postmaster_argv);
  const std::string name = only_entry(mail.base + "/Errors");
  EXPECT_EQ(read_file(mail.base + "/Errors/" + name),
            "Error: Header line corrupted (bad length)\nx000005 abcd dave\nhello");
  ASSERT_GE(calls[9].input.size(), 35u) << "no notice";
  EXPECT_EQ(calls[9].input.substr(35),
            notice_after_date("Header line corrupted (bad length)", name));
}

}  // namespace
}  // namespace dovrin::test

// Requests to end (SIGTERM, SIGHUP, SIGINT) seen from outside. dovrin ends
// by the request itself, as if it had no handler, but never leaves behind
// a mailer holding part of a body, nor a broken-batch file that was not
// yet flushed and closed. Each signal is sent at a point the test has seen
// reached: a stand-in that stopped reading in the middle of a body, a save
// whose file is growing, or a system call strace interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

struct end_request {
  const char* name;
  int signal_number;
};

const end_request end_requests[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};

// Bounds for what a test waits to see; a checker slows every step.
int patience_seconds() { return wrapper_active() ? 120 : 20; }

bool wait_until_patiently(const std::function<bool()>& condition) {
  return wait_until(condition, patience_seconds());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

off_t size_of(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The recording stand-in's behaviour by its first address, until `release`
// exists:
//   takes-all...  reads its whole input, records it, then waits
//   holds...      stops reading after 64 KiB and waits
//   quits...      reads nothing and ends at once
//   anything else records as usual
std::pair<std::string, std::string> behaving_rmail(const std::string& release) {
  return {"RMAIL_BY_ADDRESS", "takes-all* WAIT_FOR=" + release +
                                  "\nholds* HOLD_AFTER=65536 RELEASE=" + release +
                                  "\nquits* READ_LIMIT=0"};
}

// The record directory of the one stand-in that wrote `marker`, or empty.
std::string call_holding(const mail_setup& mail, const std::string& marker) {
  for (const std::string& name : list_dir(mail.records)) {
    if (exists(mail.records + "/" + name + "/" + marker)) return name;
  }
  return "";
}

long pid_of(const std::string& record_name) { return std::stol(record_name); }

// Catches an end request that lets a mailer with part of a body see its input end, is reported,
// saves or mails anything, ends dovrin otherwise than by the signal, or kills a mailer that had its
// whole body; or, ignored by the caller, stops the batch.
TEST(end_request, mailer_with_part_of_a_body_is_killed_and_dovrin_ends_by_the_signal) {
  struct row {
    const char* name;
    int signal_number;
    bool ignored_by_caller;
  };
  const row rows[] = {{"SIGTERM", SIGTERM, false},
                      {"SIGHUP", SIGHUP, false},
                      {"SIGINT", SIGINT, false},
                      {"SIGHUP ignored by the caller", SIGHUP, true}};
  const std::string first_body = patterned_body(300, 1);
  const std::string large_body = patterned_body(1 << 20, 2);
  const std::string last_body = patterned_body(200, 3);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string release = scratch / "release";
    run_options options;
    options.env = mail.env();
    options.env.push_back(behaving_rmail(release));
    options.input = record("takes-all@a", first_body) + record("holds@b", large_body) +
                    record("last@c", last_body);
    if (r.ignored_by_caller) {
      options.prefix = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
    }
    run_result got;
    std::string holder;
    {
      dovrin_run run(options);
      // The second stand-in has 64 KiB of its megabyte and reads no more:
      // dovrin is in the middle of handing that body over.
      ASSERT_TRUE(wait_until_patiently([&] {
        return !(holder = call_holding(mail, "holding")).empty();
      })) << "the second mailer never got to its hold";
      run.send_signal(r.signal_number);
      if (r.ignored_by_caller) write_file(release, "");
      got = run.wait();
    }
    write_file(release, "");
    std::map<long, process_end> ends = collect_leftovers();
    std::vector<rmail_call> calls = recorded_calls(mail.records);

    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(without_progress(got.error_output), "") << "dovrin reported something";
    if (r.ignored_by_caller) {
      // The run goes on to its end, where dovrin itself collects the
      // mailers that have ended by then: how they ended is theirs to show.
      EXPECT_EQ(got.signal, 0) << "dovrin ended by the signal its caller ignores";
      EXPECT_EQ(got.status, 0);
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_TRUE(calls[1].done);
      EXPECT_TRUE(bytes_equal(calls[1].input, large_body));
      EXPECT_TRUE(bytes_equal(calls[2].input, last_body));
      continue;
    }
    ASSERT_EQ(ends.count(pid_of(holder)), 1u) << "the holding mailer was not seen to end";
    const process_end& held = ends[pid_of(holder)];
    EXPECT_FALSE(held.killed_by_harness);
    EXPECT_EQ(got.signal, r.signal_number) << "got status " << got.status;
    EXPECT_TRUE(!held.exited && held.code == SIGKILL)
        << "the mailer holding part of the body ended by " << (held.exited ? "exit " : "signal ")
        << held.code << ", want SIGKILL";
    EXPECT_FALSE(exists(mail.records + "/" + holder + "/done"))
        << "the mailer holding part of the body saw the end of its input";
    EXPECT_LT(std::stoul(read_file(mail.records + "/" + holder + "/holding")), large_body.size());
    // Two mailers only: neither the record after nor postmaster was started.
    ASSERT_EQ(calls.size(), 2u) << "got " << calls.size() << " mailers";
    EXPECT_EQ(ends.size(), 2u) << "a mailer was started that left no record";
    const rmail_call& first = calls[0];
    ASSERT_TRUE(first.done) << "the mailer that had its whole body did not finish";
    ASSERT_EQ(first.argv.size(), 2u);
    EXPECT_EQ(first.argv[1], "takes-all@a");
    EXPECT_TRUE(bytes_equal(first.input, first_body));
    ASSERT_EQ(ends.count(first.pid), 1u);
    EXPECT_TRUE(ends[first.pid].exited && ends[first.pid].code == 0)
        << "the mailer that had its whole body was not left alone";
    EXPECT_TRUE(list_dir(mail.base).empty()) << "something was saved below " << mail.base;
  }
}

// Catches an end request during the copy that leaves the half-written file to pass for a saved
// batch, mails postmaster, or ends dovrin otherwise than by the signal.
TEST(end_request, partial_broken_batch_file_is_removed) {
  const std::string good_body = patterned_body(300, 4);
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = patterned_body(256 * 1024, 5);
  for (const end_request& request : end_requests) {
    SCOPED_TRACE(request.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string errors = mail.base + "/Errors";
    run_options options;
    options.env = mail.env();
    options.test_feeds_input = true;
    run_result got;
    {
      dovrin_run run(options);
      // Half the rest goes in and the input stays open: dovrin has written
      // part of the file and waits for more.
      ASSERT_TRUE(
          run.feed(record("good@a", good_body) + bad_line + rest.substr(0, rest.size() / 2)));
      std::string saving;
      ASSERT_TRUE(wait_until_patiently([&] {
        std::vector<std::string> names = list_dir(errors);
        if (names.size() != 1) return false;
        saving = names[0];
        return size_of(errors + "/" + saving) >= 64 * 1024;
      })) << "no broken-batch file grew to 64 KiB";
      run.send_signal(request.signal_number);
      got = run.wait();
    }
    collect_leftovers();
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, request.signal_number) << "got status " << got.status;
    EXPECT_EQ(without_progress(got.error_output), "");
    EXPECT_TRUE(list_dir(errors).empty()) << "left behind in Errors: " << list_dir(errors)[0];
    std::vector<rmail_call> calls = recorded_calls(mail.records);
    ASSERT_EQ(calls.size(), 1u) << "postmaster was started for a batch that was not saved";
    EXPECT_TRUE(calls[0].done);
    EXPECT_TRUE(bytes_equal(calls[0].input, good_body));
  }
}

// Catches a flushed and closed file removed by an end request during the notice, postmaster's
// mailer killed before it has the whole notice, or the run ended by the request once the rest is
// saved (the caller would keep the batch and feed it again) instead of 33.
TEST(end_request, saved_file_stays_once_flushed_and_closed_and_the_run_ends_by_itself) {
  if (strace_program().empty()) GTEST_SKIP() << "needs strace (apt-get install -y strace)";
  if (wrapper_active()) GTEST_SKIP() << "the wrapper's own system calls would be counted";
  const std::string bad_line = "0000010 zzzz bad checksum\n";
  const std::string rest = patterned_body(100 * 1024, 6);
  const std::string want_file =
      "Error: Header line corrupted (bad checksum field)\n" + bad_line + rest;
  for (const end_request& request : end_requests) {
    SCOPED_TRACE(request.name);
    run_options options;
    options.input = bad_line + rest;
    // LeakSanitizer cannot work under ptrace.
    const std::pair<std::string, std::string> no_leak_check = {"ASAN_OPTIONS", "detect_leaks=0"};
    int notice_write = 0;
    {
      scratch_dir probe_scratch;
      mail_setup probe_mail(probe_scratch);
      run_options probe = options;
      probe.env = probe_mail.env();
      probe.env.push_back(no_leak_check);
      std::vector<std::string> lines = traced_calls(probe, "write");
      for (std::size_t i = 0; i < lines.size() && notice_write == 0; ++i) {
        if (lines[i].find("\"From uucp ") != std::string::npos) {
          notice_write = invocation_number(lines, i);
        }
      }
      ASSERT_NE(notice_write, 0) << "the traced run wrote no notice";
    }

    scratch_dir scratch;
    mail_setup mail(scratch);
    options.env = mail.env();
    options.env.push_back(no_leak_check);
    options.prefix = {strace_program(),
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-e",
                      "inject=write:signal=" + std::string(request.name) +
                          ":when=" + std::to_string(notice_write)};
    run_result got = run_dovrin(options);
    std::map<long, process_end> ends = collect_leftovers();
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, 0) << "dovrin ended by the request after the rest was saved";
    EXPECT_EQ(got.status, 33);
    EXPECT_EQ(without_progress(got.error_output), "");

    const std::string errors = mail.base + "/Errors";
    std::vector<std::string> names = list_dir(errors);
    ASSERT_EQ(names.size(), 1u) << "the flushed and closed file is gone";
    EXPECT_TRUE(bytes_equal(read_file(errors + "/" + names[0]), want_file));
    std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
    ASSERT_EQ(calls.size(), 1u) << "want postmaster's mailer alone";
    EXPECT_TRUE(calls[0].done) << "postmaster's mailer did not get its whole notice";
    EXPECT_NE(calls[0].input.find("Batch saved in " + names[0] + "\n"), std::string::npos)
        << printable(calls[0].input);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends.begin()->second.exited && ends.begin()->second.code == 0);
  }
}

// Runs dovrin as the second process of a process-identifier namespace of
// its own, so that choosing the next identifier (ns_last_pid) disturbs
// nothing else on the machine. Once $SANDBOX/take names an identifier, the
// namespace's first process gives it to a new process (a sleep), writes
// that process's identifier to $SANDBOX/decoy, sends SIGTERM to dovrin, and
// records dovrin's status and then the new process's: 143 when it lived
// until ended by that shell's own SIGTERM, 137 when something killed it.
std::vector<std::string> namespace_with_a_chosen_identifier() {
  return {"/usr/bin/unshare",
          "--pid",
          "--fork",
          "--mount-proc",
          "/bin/sh",
          "-c",
          "exec 3<&0\n"
          "\"$0\" \"$@\" <&3 3<&- &\n"
          "dovrin=$!\n"
          "exec 3<&-\n"
          "while [ ! -e \"$SANDBOX/take\" ]; do sleep 0.01; done\n"
          "echo $(($(cat \"$SANDBOX/take\") - 1)) > /proc/sys/kernel/ns_last_pid\n"
          "sleep 600 &\n"
          "decoy=$!\n"
          "echo $decoy > \"$SANDBOX/decoy\"\n"
          "kill -TERM $dovrin\n"
          "wait $dovrin; echo $? > \"$SANDBOX/dovrin-status\"\n"
          "kill -TERM $decoy; wait $decoy; echo $? > \"$SANDBOX/decoy-status\"\n"};
}

// Catches an end request that kills a process given the identifier of a mailer dovrin has already
// collected.
TEST(end_request, collected_mailer_is_not_killed_by_its_old_identifier) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string release = scratch / "release";
  const std::string sandbox = scratch / "sandbox";
  ASSERT_EQ(::mkdir(sandbox.c_str(), 0700), 0);
  const std::string errors = mail.base + "/Errors";
  run_options options;
  options.env = mail.env();
  options.env.push_back(behaving_rmail(release));
  options.env.push_back({"SANDBOX", sandbox});
  options.prefix = namespace_with_a_chosen_identifier();
  options.test_feeds_input = true;
  // Nine mailers that stay, then one that quits before its megabyte is in:
  // the failed hand-off makes ten outstanding, so dovrin collects the one
  // that quit before it saves the rest.
  std::string batch;
  for (int i = 0; i < 9; ++i) batch += record("takes-all@" + std::to_string(i), "body\n");
  batch += record("quits@x", patterned_body(1 << 20, 7));
  run_result got;
  std::string quitter;
  {
    dovrin_run run(options);
    ASSERT_TRUE(run.feed(batch + "0000001 abcd later@y\n"));
    ASSERT_TRUE(wait_until_patiently([&] { return list_dir(errors).size() == 1; }))
        << "the rest was never being saved";
    for (const rmail_call& call : recorded_calls(mail.records)) {
      if (call.done && call.argv.size() == 2 && call.argv[1] == "quits@x") {
        quitter = std::to_string(call.pid);
      }
    }
    ASSERT_FALSE(quitter.empty()) << "the quitting mailer left no record";
    write_file(sandbox + "/take", quitter);
    got = run.wait();
  }
  // The namespace's end took the mailers still waiting with it.
  collect_leftovers();
  ASSERT_FALSE(got.timed_out);
  ASSERT_EQ(got.status, 0) << got.error_output;
  const std::string decoy = read_file(sandbox + "/decoy");
  if (decoy != quitter + "\n") {
    GTEST_SKIP() << "the new process got identifier " << decoy << ", not " << quitter;
  }
  EXPECT_EQ(read_file(sandbox + "/dovrin-status"), "143\n") << "dovrin did not end by SIGTERM";
  EXPECT_EQ(read_file(sandbox + "/decoy-status"), "143\n")
      << "an end request killed the process that only has the identifier of a mailer collected "
         "before";
  EXPECT_TRUE(list_dir(errors).empty());
}

}  // namespace
}  // namespace dovrin::test

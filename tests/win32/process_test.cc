// dovrin.exe seen from outside, under wine, started with an exact
// environment: what every rmail.exe or rmail.cmd is given, how it is found
// along PATH, what a broken batch leaves and how the run ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/batch_text.h"
#include "support/bytes_equal.h"
#include "win32/win32_harness.h"

namespace dovrin::test {
namespace {

using words = std::vector<std::string>;

// Standard error is text on Windows: each line ends in CR LF.
const std::string pacing = pacing_lines("\r\n");
const std::string cmd_exe = "C:\\windows\\system32\\cmd.exe";

// A command file that hands its arguments to the stand-in, so the record
// shows what cmd made of its command line.
void write_command_file(const std::string& path) {
  write_file(path, "@\"" + recording_rmail_path() + "\" %*\r\n");
}

words without_program(const rmail_call& call) {
  return words(call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end());
}

// Catches an address or body byte changed, a body longer than the pipe cut, or a mailer started
// outside the working directory or with other handles than its three.
TEST(delivery, multi_record_batch_byte_for_byte) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  std::string binary;
  for (int b = 0; b < 256; ++b) {
    if (b != '\r' && b != 26) binary += static_cast<char>(b);
  }
  const std::vector<std::pair<std::string, std::string>> records = {
      {"alice bob", "From: a\n\nfirst\n"},
      {"carol", binary},
      {"dave@example.org", ""},
      {"erin", repeat("0123456789abcdef\n", 5000)},  // well past the pipe's 4096
  };
  std::string batch;
  for (const auto& [addresses, body] : records) batch += record(addresses, body);
  run_result result = run_dovrin(mail.options(batch));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_output, repeat(pacing, records.size()));
  EXPECT_EQ(result.output, "");
  std::vector<rmail_call> calls = recorded_calls(mail.records, records.size());
  ASSERT_EQ(calls.size(), records.size());
  const std::vector<words> argv = {{"rmail", "alice", "bob"},
                                   {"rmail", "carol"},
                                   {"rmail", "dave@example.org"},
                                   {"rmail", "erin"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].argv, argv[i]);
    EXPECT_TRUE(bytes_equal(calls[i].input, records[i].second));
    EXPECT_EQ(calls[i].cwd, mail.work);
    EXPECT_EQ(calls[i].handles, "input valid\noutput valid\nerror valid\n");
  }
  EXPECT_TRUE(mail.saved().empty());
}

// Catches carriage returns counted in a body's length or kept in what the mailer gets.
TEST(delivery, carriage_returns_in_the_input_are_not_counted) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  // The count is of the bytes left once every CR is gone.
  const std::string batch = "0000010 abcd alice\r\nline\r\nline\r\n0000003 0000 bob\r\nend";
  run_result result = run_dovrin(mail.options(batch));
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (words{"rmail", "alice"}));
  EXPECT_EQ(calls[0].input, "line\nline\n");
  EXPECT_EQ(calls[1].input, "end");
}

// Catches an address with high bytes, backslashes or quotes that the mailer's runtime splits back
// into other words.
TEST(delivery, addresses_arrive_whole) {
  // Bytes 128 to 255, backslashes and quotes: the child's own runtime
  // splits its command line back into exactly these words.
  std::string high;
  for (int b = 128; b < 256; ++b) high += static_cast<char>(b);
  const words addresses = {high, "back\\slash\\", "a\"b", "\\\\host\\x", "\"q\""};
  std::string line;
  for (const std::string& a : addresses) line += (line.empty() ? "" : " ") + a;
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_result result = run_dovrin(mail.options(record(line, "x")));
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(without_program(calls[0]), addresses);
}

// Catches an inheritable handle of dovrin's, or a copy of the pipe's write end, reaching the
// mailer.
TEST(delivery, only_the_standard_handles_reach_the_mailer) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options = mail.options(record("alice", repeat("y", 20000)));
  // dovrin holds an inheritable handle of its own; the mailer must not.
  options.probe_handle_name = "RMAIL_PROBE_HANDLE";
  run_result result = run_dovrin(options);
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  // It saw the end of its input: no copy of the write end reached it.
  EXPECT_EQ(calls[0].input.size(), 20000u);
  EXPECT_EQ(calls[0].handles, "probe invalid\ninput valid\noutput valid\nerror valid\n");
}

// Catches a mailer of a dovrin started without standard output and error getting no working
// handles, or one of dovrin's in their place.
TEST(delivery, missing_standard_handles_are_opened_on_nul) {
  // Started without standard output and error, dovrin gives them the null
  // device, so the mailer has working ones and none of ours stands in.
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options = mail.options(record("alice", "x"));
  options.without_output_handles = true;
  run_result result = run_dovrin(options);
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, "x");
  EXPECT_EQ(calls[0].handles, "input valid\noutput valid\nerror valid\n");
}

// Catches an eleventh mailer started while ten are outstanding, or the wait messages missing or out
// of order.
TEST(delivery, ten_outstanding_wait_for_one_to_end) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  scratch_dir release_dir;
  const std::string release = release_dir / "release";
  std::string batch;
  for (int i = 0; i < 11; ++i) batch += record("r" + std::to_string(i), "m");
  run_options options = mail.options(batch, {{"RMAIL_HOLD", release}});
  dovrin_run run(options);
  // Ten mailers have their input and none may end: dovrin must be waiting.
  std::vector<rmail_call> calls = recorded_calls(mail.records, 10);
  ASSERT_EQ(calls.size(), 10u);
  const std::string waiting = repeat(pacing, 10) + "dovrin: waiting for some child to end\r\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.error_output_so_far() != waiting && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.error_output_so_far(), waiting);
  EXPECT_EQ(recorded_calls(mail.records, 0, 0).size(), 10u) << "no eleventh mailer yet";
  write_file(release, "");
  run_result result = run.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_output,
            waiting + "dovrin: some child finished\r\n" + pacing +
                "dovrin: waiting for some child to end\r\ndovrin: some child finished\r\n");
  EXPECT_EQ(recorded_calls(mail.records, 11).size(), 11u);
}

// Catches an installed program that pauses less than three seconds after a message, or hangs.
TEST(delivery, installed_program_pauses_after_each_message) {
  // The installed program, not the test build: one second, then two at
  // idle priority, after the message. Only the lower bound is the
  // program's; the upper one keeps a hang from passing.
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options = mail.options(record("alice", "x"));
  options.binary = dovrin_path();
  auto started = std::chrono::steady_clock::now();
  run_result result = run_dovrin(options);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_output, pacing);
  EXPECT_GE(seconds, 2.95);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(recorded_calls(mail.records, 1).size(), 1u);
}

// --- Finding rmail ------------------------------------------------------------

// Catches PATH searched out of order, an element ending in / or \ missed, or the current directory
// searched where PATH does not name it.
TEST(search, path_order_with_both_trailing_separators) {
  scratch_dir scratch;
  mail_setup mail(scratch, false);
  for (const char* dir : {"a", "b", "c"}) make_dir(scratch / dir);
  copy_program(recording_rmail_path(), scratch / "b\\rmail.exe");
  copy_program(recording_rmail_path(), scratch / "c\\rmail.exe");
  // The current directory holds one too, and is not searched: PATH does
  // not name it.
  copy_program(recording_rmail_path(), mail.work + "\\rmail.exe");
  const std::string path = scratch / "a" + "\\;" + scratch / "b" + "/;" + scratch / "c";
  run_result result = run_dovrin(mail.options(record("alice", "x"), {{"PATH", path}}));
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, scratch / "b\\rmail.exe");
}

// Catches an rmail.cmd in an earlier folder taken before an rmail.exe later along PATH.
TEST(search, program_anywhere_beats_an_earlier_command_file) {
  scratch_dir scratch;
  mail_setup mail(scratch, false);
  make_dir(scratch / "a");
  make_dir(scratch / "b");
  write_command_file(scratch / "a\\rmail.cmd");
  copy_program(recording_rmail_path(), scratch / "b\\rmail.exe");
  run_result result = run_dovrin(mail.options(
      record("alice", "x"), {{"PATH", scratch / "a" + ";" + scratch / "b"}, {"COMSPEC", cmd_exe}}));
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, scratch / "b\\rmail.exe");
  EXPECT_EQ(calls[0].argv, (words{"rmail", "alice"}));
}

// Catches a command file not run through COMSPEC with each record's addresses and whole body.
TEST(search, command_file_through_comspec) {
  scratch_dir scratch;
  mail_setup mail(scratch, false);
  write_command_file(mail.bin + "\\rmail.cmd");
  const std::string body = repeat("through cmd\n", 1000);
  run_result result = run_dovrin(mail.options(
      record("alice a!b!c bob@x.org", body) + record("carol", "second"), {{"COMSPEC", cmd_exe}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_output, repeat(pacing, 2));
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(without_program(calls[0]), (words{"alice", "a!b!c", "bob@x.org"}));
  EXPECT_TRUE(bytes_equal(calls[0].input, body));
  EXPECT_EQ(without_program(calls[1]), (words{"carol"}));
  EXPECT_EQ(calls[1].input, "second");
}

// Catches a command file that cmd cannot start because its folder's name holds blanks, parentheses
// or &.
TEST(search, command_file_in_a_folder_with_blanks_and_parentheses) {
  // cmd takes the quoted path whole, whatever it holds but "%" and quotes.
  scratch_dir scratch;
  mail_setup mail(scratch, false);
  const std::string folder = scratch / "Program Files (x86) & mail";
  make_dir(folder);
  write_command_file(folder + "\\rmail.cmd");
  run_result result =
      run_dovrin(mail.options(record("alice", "x"), {{"PATH", folder}, {"COMSPEC", cmd_exe}}));
  EXPECT_EQ(result.status, 0);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(without_program(calls[0]), (words{"alice"}));
  EXPECT_EQ(calls[0].input, "x");
}

// Catches an address that cmd would expand, redirect, chain or split handed to a command file, or
// its rest not saved and postmaster not told.
TEST(search, command_file_refuses_every_character_cmd_reads) {
  // Each would let the address expand, redirect, chain or split on cmd's
  // line. The start fails: nothing of it runs, the rest is saved and
  // postmaster (a plain address) is told through the same command file.
  for (const std::string& address :
       words{"a%PATH%", "a^b", "a&calc", "a|b", "a<b", "a>b", "a(b", "a)b", "a\"b", "a,b", "a;b",
             "a=b", std::string("a\x01") + "b"}) {
    SCOPED_TRACE(address);
    scratch_dir scratch;
    mail_setup mail(scratch, false);
    write_command_file(mail.bin + "\\rmail.cmd");
    const std::string batch = record("alice " + address, "body\n") + record("bob", "next\n");
    run_result result = run_dovrin(mail.options(batch, {{"COMSPEC", cmd_exe}}));
    EXPECT_EQ(result.status, 33);
    EXPECT_EQ(result.error_output, "Can't mail!\r\n");
    std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(without_program(calls[0]), (words{"postmaster"}));
    EXPECT_TRUE(bytes_equal(mail.saved_file(), "Error: Can't send\n" + batch));
  }
}

// Catches a command file started with COMSPEC unset, or a status, message or saved rest other than
// a failed start's.
TEST(search, command_file_without_comspec_cannot_start) {
  scratch_dir scratch;
  mail_setup mail(scratch, false);
  write_command_file(mail.bin + "\\rmail.cmd");
  run_result result = run_dovrin(mail.options(record("alice", "x")));
  EXPECT_EQ(result.status, 44);
  EXPECT_EQ(result.error_output, "Can't mail!\r\nCan't mail to postmaster!\r\n");
  EXPECT_EQ(mail.saved_file(), "Error: Can't send\n" + record("alice", "x"));
}

// Catches an rmail.exe in the current directory run where PATH does not name it or is unset, or a
// status, message or saved rest other than a failed start's.
TEST(search, no_rmail_anywhere) {
  struct no_rmail_case {
    const char* name;
    bool path_unset;
  };
  const std::vector<no_rmail_case> cases = {
      {"PATH names an empty folder", false},
      {"PATH unset", true},
  };
  for (const no_rmail_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch, false);
    // In the current directory, which PATH does not name.
    copy_program(recording_rmail_path(), mail.work + "\\rmail.exe");
    run_options options = mail.options(record("alice", "x") + record("bob", "y"));
    if (c.path_unset) {
      std::erase_if(options.env, [](const auto& entry) { return entry.first == "PATH"; });
    }
    run_result result = run_dovrin(options);
    EXPECT_EQ(result.status, 44);
    EXPECT_EQ(result.error_output, "Can't mail!\r\nCan't mail to postmaster!\r\n");
    EXPECT_TRUE(recorded_calls(mail.records, 0, 0).empty());
    EXPECT_EQ(mail.saved_file(), "Error: Can't send\n" + record("alice", "x") + record("bob", "y"));
  }
}

// --- Broken batches -----------------------------------------------------------

// Catches a large body that its mailer reads nothing of missing from the saved rest, or a notice
// lost the same way changing the status from 33.
TEST(broken_batch, mailer_that_reads_nothing_of_a_large_body) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string body = repeat("z", 300000);
  const std::string batch = record("alice", "small") + record("bob", body) + record("carol", "c");
  // Every mailer reads nothing, postmaster's too: the notice may be lost,
  // the status is still 33.
  run_result result = run_dovrin(mail.options(batch, {{"RMAIL_READ_LIMIT", "0"}}));
  EXPECT_EQ(result.status, 33);
  EXPECT_EQ(result.error_output, repeat(pacing, 2));
  EXPECT_TRUE(bytes_equal(mail.saved_file(),
                          "Error: Can't send\n" + record("bob", body) + record("carol", "c")));
}

// Catches a header fault whose rest is not saved byte for byte, or a notice missing, malformed,
// holding a CR, or sent from outside Errors.
TEST(broken_batch, header_fault_saves_the_rest_and_tells_postmaster) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string batch = record("alice", "ok\n") + "00x0005 abcd bob\nhello" + record("c", "d");
  run_result result = run_dovrin(mail.options(batch));
  EXPECT_EQ(result.status, 33);
  EXPECT_EQ(result.error_output, pacing);
  EXPECT_TRUE(bytes_equal(mail.saved_file(), "Error: Header line corrupted (bad length)\n" +
                                                 batch.substr(record("alice", "ok\n").size())));
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argv, (words{"rmail", "postmaster"}));
  const std::string& notice = calls[1].input;
  EXPECT_EQ(notice.substr(0, 10), "From uucp ");
  EXPECT_NE(notice.find("\nERROR: Header line corrupted (bad length).\nBatch saved in Er"),
            std::string::npos)
      << notice;
  EXPECT_EQ(notice.find('\r'), std::string::npos);
  // Postmaster's mailer runs in the Errors folder.
  EXPECT_EQ(calls[1].cwd, mail.base + "\\Errors");
}

// Catches a file meant for a base on D: landing in a current directory left behind on C:.
TEST(broken_batch, base_directory_on_another_drive) {
  // Started on C: (the temporary folder), saving to D:: the file lands in
  // D:'s folder, not in a current directory left behind on C:.
  scratch_dir on_d("D:");
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string batch = "00x0005 abcd bob\nhello";
  run_result result = run_dovrin(mail.options(batch, {{"DOVRIN", on_d.path()}}));
  EXPECT_EQ(result.status, 33);
  std::vector<std::string> saved = list_dir(on_d / "Errors");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(read_file(on_d / "Errors\\" + saved[0]),
            "Error: Header line corrupted (bad length)\n" + batch);
  EXPECT_TRUE(list_dir(mail.work).empty());
}

// --- End requests: the console handler, called as the system calls it ---------

// The status a process gets when Ctrl-C or Ctrl-Break ends it.
constexpr long long control_c_exit = 0xC000013Aull;

run_result run_probe(const mail_setup& mail, const std::string& mode, const std::string& input,
                     const environment& more = {}) {
  run_options options = mail.options(input, more);
  options.binary = DOVRIN_TEST_CONSOLE_PROBE;
  options.env.emplace_back("PROBE_MODE", mode);
  options.timeout_seconds = 90;
  return run_dovrin(options);
}

// Catches Ctrl-Break while a body goes in ending the run before the body is written on (the
// mailer, or a reader of its own out of reach of the job's kill, would deliver the part it has),
// killing the mailer taking it, or ending otherwise than with the status of Ctrl-C.
TEST(end_request, console_event_while_a_body_goes_in_writes_it_on) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  scratch_dir release_dir;
  const std::string body = repeat("b", 300000);
  const run_result result =
      run_probe(mail, "written_on", record("takes@a", body) + record("never@b", "x"),
                {{"RMAIL_HOLD_AFTER", "65536"}, {"RMAIL_RELEASE", release_dir / "release"}});
  EXPECT_EQ(result.status, control_c_exit);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u) << "a mailer was started after the request";
  EXPECT_TRUE(bytes_equal(calls[0].input, body)) << "the message is not whole";
  EXPECT_TRUE(list_dir(mail.base).empty()) << "something was saved";
}

// Catches a mailer that takes nothing after Ctrl-Break keeping the run for ever, or one given up on
// but left alive with part of its body (its job not killed).
TEST(end_request, console_event_with_a_stalled_mailer_kills_its_job_after_the_grace) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  scratch_dir release_dir;
  const run_result result =
      run_probe(mail, "stalled", record("takes@a", repeat("s", 300000)),
                {{"RMAIL_HOLD_AFTER", "65536"}, {"RMAIL_RELEASE", release_dir / "never"}});
  EXPECT_EQ(result.status, control_c_exit);
  EXPECT_GE(result.seconds, 9.5) << "the mailer was given up on before its grace";
  // Killed while it held, it never made its record.
  for (const rmail_call& call : recorded_calls(mail.records, 0, 0)) {
    EXPECT_FALSE(call.done) << "the stalled mailer lived on and delivered";
  }
  EXPECT_TRUE(list_dir(mail.base).empty()) << "something was saved";
}

// Catches Ctrl-Break while the rest is being written leaving the half-written file to pass for a
// saved batch, or postmaster told of it.
TEST(end_request, console_event_while_the_rest_is_saved_leaves_no_file) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const run_result result = run_probe(mail, "saving", "");
  EXPECT_EQ(result.status, control_c_exit);
  EXPECT_TRUE(list_dir(mail.base + "\\Errors").empty()) << "a file was left in Errors";
  EXPECT_TRUE(recorded_calls(mail.records, 0, 0).empty()) << "postmaster was told";
}

}  // namespace
}  // namespace dovrin::test

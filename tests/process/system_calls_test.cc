// dovrin's own system calls, traced with strace (dovrin alone, not its
// mailers): the order that makes a saved batch survive a crash before
// postmaster hears of it, and a hand-off that never moves the batch off
// descriptor 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

std::string why_not_traced() {
  if (strace_program().empty()) return "needs strace (apt-get install -y strace)";
  if (wrapper_active()) return "the wrapper's own system calls would be traced";
  return "";
}

// The index of the first line at or after `from` that holds `text`, or -1.
long find_line(const std::vector<std::string>& lines, const std::string& text,
               std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// "dup2(5, 0)" or "dup3(5, 0, O_CLOEXEC)": a descriptor made into 0.
bool moves_onto_zero(const std::string& line) {
  if (line.rfind("dup2(", 0) != 0 && line.rfind("dup3(", 0) != 0) return false;
  const std::size_t comma = line.find(", ");
  return comma != std::string::npos && line.compare(comma + 2, 1, "0") == 0 &&
         comma + 3 < line.size() && (line[comma + 3] == ',' || line[comma + 3] == ')');
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Catches a new Errors not flushed into its base, the file not into Errors, or the file's data not
// flushed and closed, before postmaster's mailer starts.
TEST(system_calls, saved_file_and_its_directories_are_flushed_before_postmaster_is_told) {
  if (std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options;
  options.env = mail.env();
  options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});  // no leak check under ptrace
  options.input = record("good@a", "first\n") + "0000010 zzzz bad checksum\n0123456789";
  run_result got;
  std::vector<std::string> lines =
      traced_calls(options, "mkdir,mkdirat,fsync,fdatasync,close,clone,clone3,vfork", true, &got);
  ASSERT_EQ(got.status, 33) << got.error_output;
  SCOPED_TRACE("trace:\n" + joined(lines));

  const std::string base = mail.base + ">";
  const std::string errors = mail.base + "/Errors>";
  const long made = find_line(lines, "(\"Errors\", 0700)");
  ASSERT_GE(made, 0) << "Errors was not made";
  ASSERT_EQ(lines[made].substr(lines[made].size() - 4), " = 0") << "making Errors failed";
  const long base_flushed = find_line(lines, "fsync(", made);
  ASSERT_GE(base_flushed, 0);
  EXPECT_NE(lines[base_flushed].find(base), std::string::npos)
      << "the first flush after mkdir is not the base";
  const long errors_flushed = find_line(lines, "fsync(", base_flushed + 1);
  ASSERT_GE(errors_flushed, 0);
  EXPECT_NE(lines[errors_flushed].find(errors), std::string::npos) << "Errors was not flushed next";
  const long file_flushed = find_line(lines, "fsync(", errors_flushed + 1);
  ASSERT_GE(file_flushed, 0);
  const std::string file = lines[file_flushed].substr(lines[file_flushed].find('<'));
  EXPECT_EQ(file.rfind("<" + mail.base + "/Errors/Er", 0), 0u) << "the file was not flushed last";
  const std::string descriptor = lines[file_flushed].substr(6, lines[file_flushed].find('<') - 6);
  const long file_closed =
      find_line(lines, "close(" + descriptor + file.substr(0, file.find('>') + 1), file_flushed);
  EXPECT_GE(file_closed, 0) << "the file was never closed";

  long postmaster_started = -1;
  for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
    if (lines[i].find("CLONE_VFORK") != std::string::npos) postmaster_started = i;
  }
  ASSERT_GE(postmaster_started, 0) << "no mailer was started";
  EXPECT_LT(file_flushed, postmaster_started);
  EXPECT_LT(file_closed, postmaster_started);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"rmail", "postmaster"}));
}

// Catches dovrin putting any descriptor onto its own descriptor 0, where the batch is, to hand a
// mailer its pipe.
TEST(system_calls, delivery_never_moves_a_descriptor_onto_standard_input) {
  if (std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options options;
  options.env = mail.env();
  options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  options.input = record("one@a", "1\n") + record("two@b", "2\n") + "0000001 abcd \n";
  run_result got;
  std::vector<std::string> lines = traced_calls(options, "dup,dup2,dup3,fcntl", false, &got);
  ASSERT_EQ(got.status, 33) << got.error_output;
  EXPECT_EQ(recorded_calls(mail.records, 3).size(), 3u) << "two deliveries and the notice, want";
  for (const std::string& line : lines) {
    EXPECT_FALSE(moves_onto_zero(line)) << "dovrin moved a descriptor onto 0: " << line;
  }
}

}  // namespace
}  // namespace dovrin::test

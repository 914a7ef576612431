// The broken-batch store seen from outside: after a failed record the rest
// of the batch must be on disk byte for byte, under a fresh private name,
// in the directory the environment chose, and must never overwrite or
// follow anything that was already there.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

using environment = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> postmaster_argv = {"rmail", "postmaster"};

// The first record of most batches below; it must reach its rmail intact
// before the failure.
const std::string good_record = record("alice bob", "first message\n");
const std::vector<std::string> good_argv = {"rmail", "alice", "bob"};

// A record after the failed one: it must end up in the file, never in a mailer.
const std::string later_record = record("carol", "never delivered\n");

std::string errors_dir(const mail_setup& mail) { return mail.base + "/Errors"; }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string without_line_feed(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

bool has_saved_form(const std::string& name) {
  static const std::regex form("^Er[0a-z][0-9a-v]\\.[0-9a-v]{3}$");
  return std::regex_match(name, form);
}

struct saved_file {
  std::string name;
  std::string content;
};

// The broken-batch file in `dir`: the one entry that was not among
// `existing` before the run; its name must have the saved form.
saved_file only_saved_file(const std::string& dir, const std::vector<std::string>& existing = {}) {
  std::vector<std::string> fresh;
  for (const std::string& name : list_dir(dir)) {
    if (std::find(existing.begin(), existing.end(), name) == existing.end()) fresh.push_back(name);
  }
  if (fresh.size() != 1) {
    ADD_FAILURE() << "want one new file in " << dir << ", got [" << joined(fresh) << "]";
    return {};
  }
  EXPECT_TRUE(has_saved_form(fresh[0])) << "name " << fresh[0];
  return {fresh[0], read_file(dir + "/" + fresh[0])};
}

// The notice after its date line (which the postmaster tests check).
std::string notice_after_date(const std::string& reason, const std::string& name,
                              bool write_error = false) {
  std::string text = "From: uucp (UUCP Batch Mail Service)\n";
  text += "To: postmaster\n";
  text += "Subject: batch receiption failed\n\n";
  text += "ERROR: " + reason + ".\nBatch saved in " + name + "\n\n";
  if (write_error) text += "There was error writing " + name + "\n\n";
  return text;
}

std::string notice_without_date(const rmail_call& call) {
  return call.input.size() >= 35 ? call.input.substr(35) : "(short notice) " + call.input;
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The name dovrin must try `index`-th (0 to 26) for a process identifier:
// candidate character, then the low 20 bits as four base-32 digits, least
// significant first.
std::string candidate_name(long pid, int index) {
  static const char candidates[] = "0abcdefghijklmnopqrstuvwxyz";
  static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
  unsigned long id = static_cast<unsigned long>(pid);
  std::string name = "Er";
  name += candidates[index];
  name += digits[id & 31];
  name += '.';
  name += digits[(id >> 5) & 31];
  name += digits[(id >> 10) & 31];
  name += digits[(id >> 15) & 31];
  return name;
}

const std::string take_file = "printf 'taken\\n' > \"$1\"";

// A shell in front of dovrin that writes its process identifier to
// `pid_file`, runs `take` (a shell command; $1 is the path) on the first
// `taken` candidate names in $DOVRIN/Errors, then execs dovrin. exec keeps
// the identifier, so these are exactly the names dovrin will try, and they
// exist before it starts.
std::vector<std::string> pid_revealing_prefix(const std::string& pid_file, int taken,
                                              const std::string& take = take_file) {
  std::string script = "pid=$$\n";
  script += "echo \"$pid\" > '" + pid_file + "'\n";
  script += "digit() { v=$(( (pid >> $1) & 31 )); ";
  script += "if [ \"$v\" -lt 10 ]; then code=$((48 + v)); else code=$((87 + v)); fi; ";
  script += "printf \"\\\\$(printf %o \"$code\")\"; }\n";
  script += "tail=$(digit 0).$(digit 5)$(digit 10)$(digit 15)\n";
  script += "take() { " + take + "; }\n";
  script += "n=0\n";
  script += "for c in 0 a b c d e f g h i j k l m n o p q r s t u v w x y z; do\n";
  script += "  [ \"$n\" -lt " + std::to_string(taken) + " ] || break\n";
  script += "  take \"$DOVRIN/Errors/Er$c$tail\" || exit 125\n";
  script += "  n=$((n + 1))\n";
  script += "done\n";
  script += "exec \"$0\" \"$@\"\n";
  return {"/bin/sh", "-c", script};
}

long read_pid(const std::string& pid_file) {
  return std::strtol(read_file(pid_file).c_str(), nullptr, 10);
}

// Catches a header fault whose line or any byte after it is missing from the saved file, a later
// record delivered, or the wrong reason in the file or the notice.
TEST(broken_batch, header_faults_keep_the_line_and_everything_after_it) {
  std::string many_addresses;
  for (int i = 1; i <= 97; ++i) many_addresses += " a" + std::to_string(i);
  struct fault_case {
    const char* name;
    std::string bad_line;  // with its line feed, when it has one
    std::string after;
    const char* fault;
  };
  const std::vector<fault_case> cases = {
      {"letter in the length", "00a0005 abcd dave\n", "hello" + later_record, "bad length"},
      {"byte 0xb5 in the length",
       "000\xb5"
       "005 abcd dave\n",
       "hello" + later_record, "bad length"},
      {"line shorter than the length field", "12345\n", later_record, "bad length"},
      {"x at position 8", "0000005xabcd dave\n", "hello" + later_record, "no space after length"},
      {"tab at position 8", "0000005\tabcd dave\n", "hello" + later_record,
       "no space after length"},
      {"seven digits only", "0000005\n", "hello" + later_record, "no space after length"},
      {"g in the checksum", "0000005 abcg dave\n", "hello" + later_record, "bad checksum field"},
      {"byte 0xe1 in the checksum",
       "0000005 a\xe1"
       "cd dave\n",
       "hello" + later_record, "bad checksum field"},
      {"x at position 13", "0000005 abcdx dave\n", "hello" + later_record,
       "no space after checksum"},
      {"tab at position 13", "0000005 abcd\tdave\n", "hello" + later_record,
       "no space after checksum"},
      {"line ends after the checksum", "0000005 abcd\n", "hello" + later_record,
       "no space after checksum"},
      {"nothing after the space at 13", "0000005 abcd \n", "hello" + later_record,
       "no dest address"},
      {"97 addresses", "0000005 abcd" + many_addresses + "\n", "hello" + later_record,
       "Too many args"},
      {"address with a leading dash", "0000005 abcd dave -odq\n", "hello" + later_record,
       "bad dest address"},
      {"last line without a line feed", "0000005 abcd dave", "", "missing newline"},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = good_record + c.bad_line + c.after;
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;

    const std::string reason = std::string("Header line corrupted (") + c.fault + ")";
    saved_file saved = only_saved_file(errors_dir(mail));
    EXPECT_EQ(saved.content,
              "Error: " + reason + "\n" + without_line_feed(c.bad_line) + "\n" + c.after);

    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, good_argv);
    EXPECT_EQ(calls[0].input, "first message\n");
    EXPECT_EQ(calls[1].argv, postmaster_argv);
    EXPECT_EQ(notice_without_date(calls[1]), notice_after_date(reason, saved.name));
  }
}

// Catches a short body (the input ended, a byte 26) saved past or short of what arrived, a carriage
// return counted, or a reason other than "Can't read data".
TEST(broken_batch, short_body_keeps_what_arrived) {
  struct short_case {
    const char* name;
    std::string header;
    std::string raw_rest;
    std::string want_after_header;
  };
  const std::vector<short_case> cases = {
      {"body shorter than announced", "0000010 abcd dave\n", "abc", "abc"},
      {"no body byte at all", "0000010 abcd dave\n", "", ""},
      {"byte 26 inside the body", "0000010 abcd dave\n",
       "abc\x1a"
       "defghij" +
           later_record,
       "abc"},
      {"carriage return is not counted", "0000006 abcd dave\n", "ab\r\ncd", "ab\ncd"},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = good_record + c.header + c.raw_rest;
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;
    saved_file saved = only_saved_file(errors_dir(mail));
    EXPECT_EQ(saved.content, "Error: Can't read data\n" + c.header + c.want_after_header);
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, good_argv);
    EXPECT_EQ(calls[1].argv, postmaster_argv);
    EXPECT_EQ(notice_without_date(calls[1]), notice_after_date("Can't read data", saved.name));
  }
}

// Catches a mailer that takes nothing costing the saved file its 100 KB body or the records after
// it.
TEST(broken_batch, failed_hand_off_keeps_the_body_and_the_later_records) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  std::string body;
  while (body.size() < 100 * 1024)
    body += "a line of a long message " + std::to_string(body.size()) + "\n";
  const std::string later = record("erin frank", "second\n") + record("gina", "");
  run_options run;
  run.env = mail.env({{"RMAIL_READ_LIMIT", "0"}});
  run.input = record("dave", body) + later;
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  saved_file saved = only_saved_file(errors_dir(mail));
  char header[64];
  std::snprintf(header, sizeof header, "%07zu abcd dave\n", body.size());
  EXPECT_TRUE(
      bytes_equal(saved.content, "Error: Can't send\n" + std::string(header) + body + later));
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"rmail", "dave"}));
  EXPECT_EQ(calls[1].argv, postmaster_argv);
}

// Catches a carriage return kept in the saved rest, or bytes saved past a byte 26.
TEST(broken_batch, rest_loses_carriage_returns_and_ends_at_byte_26) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options run;
  run.env = mail.env();
  run.input = good_record + "00x0001 abcd dave\r\n" + "body\r\nline2\rmore\r\n" +
              record("bea", "x\r\n") + "\x1a" + "after the end\r\n" + later_record;
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  EXPECT_EQ(only_saved_file(errors_dir(mail)).content,
            "Error: Header line corrupted (bad length)\n00x0001 abcd dave\nbody\nline2more\n"
            "0000002 abcd bea\nx\n");
}

// Catches an overlong header line cut at the wrong place in the file, or its tail past the 4094th
// character lost or doubled.
TEST(broken_batch, overlong_line_is_cut_after_4094_characters) {
  const std::string start = "0000001 abcd dave";
  struct long_case {
    const char* name;
    std::string line;  // without its line feed
  };
  const std::vector<long_case> cases = {
      {"4095 characters and a line feed",
       start + std::string(longest_header_line + 1 - start.size(), 'x')},
      {"line feed is the 4095th character",
       start + std::string(longest_header_line - start.size(), 'y')},
      {"4200 characters", start + std::string(4200 - start.size(), 'z')},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = good_record + c.line + "\n" + "q" + later_record;
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_TRUE(bytes_equal(only_saved_file(errors_dir(mail)).content,
                            "Error: Header line corrupted (missing newline)\n" +
                                c.line.substr(0, longest_header_line) + "\n" +
                                c.line.substr(longest_header_line) + "\n" + "q" + later_record));
  }
}

// Catches a header line holding a NUL saved only up to the NUL instead of whole to its line feed.
TEST(broken_batch, line_with_a_nul_is_kept_whole) {
  using namespace std::string_literals;
  struct nul_case {
    const char* name;
    std::string line;  // with its line feed
  };
  const std::vector<nul_case> cases = {
      {"NUL inside the addresses", "0000005 abcd da\0ve\n"s},
      {"NUL in the length field", "000\0"s + "005 abcd dave\n"},
      {"NUL first", "\0"s + "000005 abcd dave\n"},
      {"NUL before the line feed", "0000005 abcd dave\0\n"s},
  };
  for (const nul_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = good_record + c.line + "hello" + later_record;
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_EQ(only_saved_file(errors_dir(mail)).content,
              "Error: Header line corrupted (missing newline)\n" + c.line + "hello" + later_record);
    EXPECT_EQ(recorded_calls(mail.records, 2).size(), 2u);
  }
}

// Catches a line or byte added to the file when the failed header line is the last of the batch.
TEST(broken_batch, header_error_at_the_end_gives_two_lines) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options run;
  run.env = mail.env();
  run.input = good_record + "0000005 abcd\n";
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  std::string content = only_saved_file(errors_dir(mail)).content;
  EXPECT_EQ(content, "Error: Header line corrupted (no space after checksum)\n0000005 abcd\n");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
}

// Catches a file that, past its first line, is not exactly the translated input from the failed
// header line on, whatever the failure.
TEST(broken_batch, file_after_its_first_line_is_the_translated_rest) {
  std::string big;
  while (big.size() < 100 * 1024) big += "long body line\r\n";
  struct rest_case {
    const char* name;
    std::string delivered;  // records before the failure
    std::string failing;    // from the failed record's header line on
    environment env;
  };
  const std::vector<rest_case> cases = {
      {"bad checksum, carriage returns after it",
       good_record,
       "0000005 abcg dave\r\nhe\rllo" + record("bea", "x\r\ny\r\n") + later_record,
       {}},
      {"bad length at the first record", "", "x000005 abcd dave\nhello" + later_record, {}},
      {"bad length, byte 26 in the rest",
       good_record,
       "0000005abcd dave\r\nhello" + record("bea", "x") + "\x1a" + later_record,
       {}},
      {"leading dash, lines ended by CR LF",
       good_record,
       "0000007 abcd dave -f\r\nhe\r\nllo\r\n" + later_record,
       {}},
      {"nothing after the failed line", good_record, "0000005 abcd \n", {}},
      {"short body with carriage returns", good_record, "0000050 abcd dave\r\nab\r\ncd\r\n", {}},
      {"byte 26 inside the body", good_record, "0000050 abcd dave\nab\x1a" + later_record, {}},
      {"NUL in the line",
       good_record,
       std::string("0000005 abcd d\0ave\r\nhello", 25) + later_record,
       {}},
      {"mailer takes nothing",
       record("early", ""),
       record("dave", big) + record("bea", "x\r\n") + later_record,
       {{"RMAIL_READ_LIMIT", "0"}}},
  };
  for (const rest_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env(c.env);
    run.input = c.delivered + c.failing;
    run_result got = run_dovrin(run);
    std::string content = only_saved_file(errors_dir(mail)).content;
    std::size_t first_line_end = content.find('\n');
    std::string after_first_line =
        first_line_end == std::string::npos ? "" : content.substr(first_line_end + 1);
    EXPECT_TRUE(bytes_equal(after_first_line, translated(c.failing))) << got.error_output;
  }
}

// Catches a name that is not the first free candidate for dovrin's process identifier, or an entry
// already there overwritten or changed.
TEST(broken_batch, name_is_the_first_free_candidate_for_the_process_id) {
  struct taken_case {
    const char* name;
    int taken;
    std::string take;  // shell command making the entry $1
  };
  const std::vector<taken_case> cases = {
      {"nothing taken", 0, take_file},
      {"first name is a file", 1, take_file},
      {"first two names are files", 2, take_file},
      {"first name is a directory", 1, "mkdir \"$1\""},
      {"all but the last are files", 26, take_file},
  };
  for (const taken_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    make_dir(errors_dir(mail), 0700);
    run_options run;
    run.env = mail.env();
    run.prefix = pid_revealing_prefix(scratch / "pid", c.taken, c.take);
    run.input = good_record + "x000005 abcd dave\nhello";
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;
    const long pid = read_pid(scratch / "pid");

    std::vector<std::string> taken;
    for (int i = 0; i < c.taken; ++i) taken.push_back(candidate_name(pid, i));
    saved_file saved = only_saved_file(errors_dir(mail), taken);
    EXPECT_EQ(saved.name, candidate_name(pid, c.taken)) << "pid " << pid;
    EXPECT_EQ(saved.content, "Error: Header line corrupted (bad length)\nx000005 abcd dave\nhello");
    for (const std::string& name : taken) {
      const std::string path = errors_dir(mail) + "/" + name;
      ASSERT_TRUE(exists(path)) << name;
      struct stat info;
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      if (S_ISREG(info.st_mode)) {
        EXPECT_EQ(read_file(path), "taken\n") << name;
      } else {
        EXPECT_TRUE(S_ISDIR(info.st_mode) && list_dir(path).empty()) << name;
      }
    }
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(notice_without_date(calls[1]), notice_after_date("Header line corrupted (bad length)",
                                                               candidate_name(pid, c.taken)));
  }
}

// Catches a run with every name taken that overwrites a file, ends in anything but 44 with its
// complaint, or still mails postmaster.
TEST(broken_batch, all_names_taken_saves_nothing) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  make_dir(errors_dir(mail), 0700);
  run_options run;
  run.env = mail.env();
  run.prefix = pid_revealing_prefix(scratch / "pid", 27);
  run.input = good_record + "x000005 abcd dave\nhello" + later_record;
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 44);
  // The good record's pause, then the one complaint.
  EXPECT_EQ(got.error_output, pacing_lines() + "Can't save broken batch!\n");

  const long pid = read_pid(scratch / "pid");
  std::vector<std::string> want;
  for (int i = 0; i < 27; ++i) want.push_back(candidate_name(pid, i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(errors_dir(mail)), want);
  for (const std::string& name : want)
    EXPECT_EQ(read_file(errors_dir(mail) + "/" + name), "taken\n") << name;

  // A notice would have been started before dovrin ended; a second's grace
  // is ample for it to show.
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, good_argv);
}

// Catches a dangling link at a candidate name followed (creating its target) instead of counted as
// taken.
TEST(broken_batch, dangling_link_at_the_first_name_is_not_followed) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  make_dir(errors_dir(mail), 0700);
  const std::string target = mail.base + "/planted";
  run_options run;
  run.env = mail.env();
  run.prefix = pid_revealing_prefix(scratch / "pid", 1, "ln -s '" + target + "' \"$1\"");
  run.input = good_record + "x000005 abcd dave\nhello";
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  const long pid = read_pid(scratch / "pid");
  const std::string link = errors_dir(mail) + "/" + candidate_name(pid, 0);

  EXPECT_FALSE(exists(target));
  char pointed[PATH_MAX] = {};
  ASSERT_GT(::readlink(link.c_str(), pointed, sizeof pointed - 1), 0) << link;
  EXPECT_EQ(std::string(pointed), target);
  saved_file saved = only_saved_file(errors_dir(mail), {candidate_name(pid, 0)});
  EXPECT_EQ(saved.name, candidate_name(pid, 1));
  EXPECT_EQ(saved.content, "Error: Header line corrupted (bad length)\nx000005 abcd dave\nhello");
}

// Catches DOVRIN, TMP and TEMP taken in the wrong order or matched loosely, an empty value skipped,
// a wrong fallback, or an Errors made where the file does not go.
TEST(broken_batch, environment_chooses_where_the_file_goes) {
  struct place_case {
    const char* name;
    environment env;       // besides PATH and RMAIL_RECORD_DIR; paths are below the scratch dir
    std::string want_dir;  // below the scratch dir
  };
  const std::vector<place_case> cases = {
      {"DOVRIN names a directory", {{"DOVRIN", "base"}, {"TMP", "tmp"}}, "base/Errors"},
      {"DOVRIN names a missing directory", {{"DOVRIN", "missing"}, {"TMP", "tmp"}}, "work/Errors"},
      {"DOVRIN names a plain file", {{"DOVRIN", "plain"}}, "work/Errors"},
      {"DOVRIN empty, TMP not looked at", {{"DOVRIN", ""}, {"TMP", "tmp"}}, "work/Errors"},
      {"DOVRIN relative to the working directory", {{"DOVRIN", "@rel"}}, "work/rel/Errors"},
      {"first of two DOVRIN entries", {{"DOVRIN", "base"}, {"DOVRIN", "tmp"}}, "base/Errors"},
      {"only TEMP set", {{"TEMP", "temp"}}, "temp/Errors"},
      {"TMP before TEMP", {{"TEMP", "temp"}, {"TMP", "tmp"}}, "tmp/Errors"},
      {"TMP empty, TEMP not looked at", {{"TMP", ""}, {"TEMP", "temp"}}, "work/Errors"},
      {"Tmp is not TMP", {{"Tmp", "tmp"}, {"TEMP", "temp"}}, "temp/Errors"},
      {"Dovrin is not DOVRIN", {{"Dovrin", "base"}, {"TEMP", "temp"}}, "temp/Errors"},
      {"Errors is a plain file", {{"DOVRIN", "errors_file"}}, "errors_file"},
  };
  const std::vector<std::string> places = {"base", "tmp",      "temp",
                                           "work", "work/rel", "errors_file"};
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);  // its base stays unnamed unless a case names "base"
    for (const char* dir : {"tmp", "temp", "work", "work/rel", "errors_file"})
      make_dir(scratch / dir, 0755);
    write_file(scratch / "plain", "a plain file\n");
    write_file(scratch / "errors_file/Errors", "not a directory\n");

    environment env = {{"PATH", mail.bin}, {"RMAIL_RECORD_DIR", mail.records}};
    for (const auto& [name, value] : c.env) {
      // "@x" is relative as given; other values are below the scratch dir.
      const std::string path = value.empty()     ? ""
                               : value[0] == '@' ? value.substr(1)
                                                 : scratch / value;
      env.emplace_back(name, path);
    }
    run_options run;
    run.env = env;
    run.cwd = scratch / "work";
    run.input = good_record + "x000005 abcd dave\nhello";
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;

    const std::string want_dir = scratch / c.want_dir;
    const std::vector<std::string> existing = c.want_dir == "errors_file"
                                                  ? std::vector<std::string>{"Errors"}
                                                  : std::vector<std::string>{};
    saved_file saved = only_saved_file(want_dir, existing);
    EXPECT_EQ(saved.content, "Error: Header line corrupted (bad length)\nx000005 abcd dave\nhello");
    for (const std::string& place : places) {
      const std::string errors = scratch / place + "/Errors";
      struct stat info;
      if (errors != want_dir && ::lstat(errors.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        ADD_FAILURE() << "an Errors directory appeared in " << place;
      }
    }
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].argv, postmaster_argv);
    EXPECT_EQ(calls[1].cwd, real_path(want_dir));
  }
}

// Catches a new Errors or saved file whose mode follows the umask instead of being 0700 and 0600.
TEST(broken_batch, new_errors_directory_and_file_are_private) {
  struct mask_case {
    const char* name;
    int mask;
  };
  for (const mask_case& c : {mask_case{"umask 0000", 0}, mask_case{"umask 0277", 0277}}) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.umask = c.mask;
    run.input = "x000005 abcd dave\nhello";
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_EQ(mode_of(errors_dir(mail)), 0700u);
    saved_file saved = only_saved_file(errors_dir(mail));
    EXPECT_EQ(mode_of(errors_dir(mail) + "/" + saved.name), 0600u);
  }
}

// Catches an existing Errors whose mode or contents dovrin changes, or a file in it less private
// than 0600.
TEST(broken_batch, existing_errors_directory_is_used_as_it_is) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  make_dir(errors_dir(mail), 0755);
  write_file(errors_dir(mail) + "/earlier", "an earlier broken batch\n");
  run_options run;
  run.env = mail.env();
  run.umask = 0;
  run.input = "x000005 abcd dave\nhello";
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  EXPECT_EQ(mode_of(errors_dir(mail)), 0755u);
  EXPECT_EQ(read_file(errors_dir(mail) + "/earlier"), "an earlier broken batch\n");
  saved_file saved = only_saved_file(errors_dir(mail), {"earlier"});
  EXPECT_EQ(mode_of(errors_dir(mail) + "/" + saved.name), 0600u);
  EXPECT_EQ(saved.content, "Error: Header line corrupted (bad length)\nx000005 abcd dave\nhello");
}

// Mounts a small tmpfs for the life of the object, so that writes run out
// of room; unmounted before the scratch tree is removed.
struct small_tmpfs {
  std::string dir;
  bool mounted = false;
  explicit small_tmpfs(std::string where) : dir(std::move(where)) {
    mounted =
        ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  }
  ~small_tmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
};

// Catches a full disk that ends in 33, keeps anything but the start of the rest, or leaves the
// write error out of the notice.
TEST(broken_batch, full_disk_is_reported_as_a_write_error) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  small_tmpfs disk(mail.base);
  if (!disk.mounted) GTEST_SKIP() << "needs root and a tmpfs mount";
  std::string rest;
  while (rest.size() < 1024 * 1024)
    rest += "more mail that will not fit " + std::to_string(rest.size()) + "\n";
  run_options run;
  run.env = mail.env();
  run.input = "x000005 abcd dave\n" + rest;
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 44) << got.error_output;

  saved_file saved = only_saved_file(errors_dir(mail));
  const std::string want = "Error: Header line corrupted (bad length)\nx000005 abcd dave\n" + rest;
  EXPECT_LT(saved.content.size(), want.size());
  EXPECT_TRUE(bytes_equal(saved.content, want.substr(0, saved.content.size())));
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, postmaster_argv);
  EXPECT_EQ(notice_without_date(calls[0]),
            notice_after_date("Header line corrupted (bad length)", saved.name, true));
}

// Catches a body too large for memory that is read (and so lost) or saved short instead of
// following its header line whole.
TEST(broken_batch, body_without_memory_follows_its_line_unread) {
  if (memory_is_checked())
    GTEST_SKIP() << "address-space limits mean nothing under a memory checker";
  scratch_dir scratch;
  mail_setup mail(scratch);

  // The least address space in which dovrin runs at all; 4 MiB more leaves
  // room for the notice's mailer but not for a 10 MB body.
  const unsigned long high = least_address_space([&](unsigned long limit) {
    run_options probe;
    probe.env = mail.env();
    probe.address_space_limit = limit;
    return run_dovrin(probe).status == 0;
  });
  ASSERT_NE(high, 0u) << "dovrin does not run even within 64 MiB";
  constexpr unsigned long mib = 1024 * 1024;

  std::string body;
  const std::string line = "a line of a very large message\n";
  while (body.size() + line.size() <= 9999999) body += line;
  body += std::string(9999999 - body.size(), 'x');
  run_options run;
  run.env = mail.env();
  run.address_space_limit = high + 4 * mib;
  run.input = "9999999 abcd dave\n" + body + later_record;
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << "limit " << run.address_space_limit << ": " << got.error_output;
  saved_file saved = only_saved_file(errors_dir(mail));
  EXPECT_TRUE(bytes_equal(
      saved.content,
      "Error: Header line corrupted (Out of memory)\n9999999 abcd dave\n" + body + later_record));
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, postmaster_argv);
}

// Catches a delivery started outside dovrin's working directory, or postmaster's mailer started
// outside Errors.
TEST(broken_batch, postmaster_mailer_starts_in_the_errors_directory) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  make_dir(scratch / "work", 0700);
  run_options run;
  run.env = mail.env();
  run.cwd = scratch / "work";
  run.input = good_record + "x000005 abcd dave\nhello";
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, real_path(scratch / "work"));
  EXPECT_EQ(calls[1].argv, postmaster_argv);
  EXPECT_EQ(calls[1].cwd, real_path(errors_dir(mail)));
}

}  // namespace
}  // namespace dovrin::test

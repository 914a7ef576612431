// Delivery seen from outside the real binary: what every rmail is given
// (argv, standard input, descriptors, environment, directory, SIGPIPE), how
// the program is found along PATH, and how a run ends when a record cannot
// be handed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_harness.h"

namespace dovrin::test {
namespace {

using words = std::vector<std::string>;
using environment = std::vector<std::pair<std::string, std::string>>;

const std::string pacing = pacing_lines();
const std::string cant_mail = "Can't mail!\n";
const std::string cant_mail_postmaster = "Can't mail to postmaster!\n";
const words postmaster = {"rmail", "postmaster"};

// What one rmail was given, compared and printed as a whole.
struct delivered {
  words argv;
  std::string input;
  bool operator==(const delivered&) const = default;
};

void PrintTo(const delivered& d, std::ostream* out) {
  *out << "{argv " << ::testing::PrintToString(d.argv) << ", input "
       << ::testing::PrintToString(d.input) << "}";
}

std::vector<delivered> deliveries(const std::vector<rmail_call>& calls) {
  std::vector<delivered> all;
  for (const rmail_call& call : calls) all.push_back({call.argv, call.input});
  return all;
}

std::vector<words> argvs(const std::vector<rmail_call>& calls) {
  std::vector<words> all;
  for (const rmail_call& call : calls) all.push_back(call.argv);
  return all;
}

// Equal as whole lists, the argvs compared as they are and each input
// through bytes_equal: a failing body of kilobytes shows where it differs,
// not the whole of both.
::testing::AssertionResult same_deliveries(const std::vector<rmail_call>& calls,
                                           const std::vector<delivered>& want) {
  std::vector<words> want_argvs;
  for (const delivered& d : want) want_argvs.push_back(d.argv);
  if (argvs(calls) != want_argvs) {
    return ::testing::AssertionFailure() << "argvs " << ::testing::PrintToString(argvs(calls))
                                         << ", want " << ::testing::PrintToString(want_argvs);
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    ::testing::AssertionResult same = bytes_equal(calls[i].input, want[i].input);
    if (!same) {
      return ::testing::AssertionFailure()
             << "input of call " << i << " " << ::testing::PrintToString(want[i].argv) << ": "
             << same.message();
    }
  }
  return ::testing::AssertionSuccess();
}

words rmail_with(const words& addresses) {
  words argv{"rmail"};
  argv.insert(argv.end(), addresses.begin(), addresses.end());
  return argv;
}

void make_symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The first line of the one broken-batch file below the base directory,
// or a description of what is there instead.
std::string saved_reason(const mail_setup& mail) {
  words saved;
  for (const std::string& name : list_dir(mail.base + "/Errors")) {
    if (name.rfind("Er", 0) == 0) saved.push_back(name);
  }
  if (saved.size() != 1)
    return std::string("<").append(std::to_string(saved.size())).append(" saved files>");
  std::string text = read_file(mail.base + "/Errors/" + saved[0]);
  return text.substr(0, text.find('\n'));
}

// A stand-in rmail that records into a directory of its own, so that a test
// can tell which of two rmails along PATH was run.
void write_redirecting_rmail(const std::string& path, const std::string& records) {
  write_file(path,
             "#!/bin/sh\nRMAIL_RECORD_DIR='" + records + "' exec '" + recording_rmail_path() +
                 "' \"$@\"\n",
             0755);
}

// A body of every byte value but the two the input translation removes.
std::string varied_body(std::size_t size) {
  std::string body;
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>((i * 7 + 3) % 256);
    body += c == '\r' || c == '\x1a' ? 'x' : c;
  }
  return body;
}

// A header line whose line feed is its `length`-th character, with two
// addresses filling it.
std::string header_of_length(std::size_t length, std::size_t body_size, words& addresses) {
  const std::size_t fill = length - 13 - 1;  // fields, separators, line feed
  addresses = {std::string(2000, 'a'), std::string(fill - 2001, 'b')};
  char head[16];
  std::snprintf(head, sizeof head, "%07zu ", body_size);
  return head + std::string("abcd ") + addresses[0] + " " + addresses[1] + "\n";
}

// Catches an address or body byte changed, a record's mailer skipped or doubled, or records handed
// on out of batch order.
TEST(delivery_batch, records_reach_rmail_byte_for_byte_in_order) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string binary("bin\0ary\xff\x80\n\0 tail", 16);
  const std::string looks_like_a_record = "0000005 abcd mallory\nnot a record\n";
  const std::string large = varied_body(5000);  // more than the mailer pipe holds
  run_options run;
  run.env = mail.env();
  run.input = record("alice@example.org bob", "Hello Alice\nline two\n") +
              record("\tcarol\t", binary) + record("dave!host!user  eve", "") +
              record("\xe9l\xe8ve \x01x", looks_like_a_record) + record("frank", large);
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(got.error_output, repeat(pacing, 5));
  EXPECT_EQ(got.output, "");
  const std::vector<delivered> want = {
      {{"rmail", "alice@example.org", "bob"}, "Hello Alice\nline two\n"},
      {{"rmail", "carol"}, binary},
      {{"rmail", "dave!host!user", "eve"}, ""},
      {{"rmail", "\xe9l\xe8ve", "\x01x"}, looks_like_a_record},
      {{"rmail", "frank"}, large},
  };
  EXPECT_TRUE(same_deliveries(recorded_calls(mail.records, want.size()), want));
}

// Catches a valid header or body form refused or mistranslated, or the next record not read right
// after it.
TEST(delivery_batch, accepted_record_forms) {
  words long_addresses;
  const std::string line_4094 = header_of_length(longest_header_line, 3, long_addresses);
  // raw 4096 bytes, 4094 once translated
  std::string line_4094_crlf = line_4094.substr(0, 100);
  line_4094_crlf.append("\r").append(line_4094, 100, line_4094.size() - 101).append("\r\n");
  words many;
  std::string many_text;
  const char* separators[] = {" ", "\t", "\v", "\f", "  \t"};
  for (int i = 1; i <= 96; ++i) {
    many.push_back(std::string("u").append(std::to_string(i)));
    many_text += separators[i % 5] + many.back();
  }
  const delivered next{{"rmail", "next"}, "after\n"};
  struct {
    std::string name;
    std::string input;
    std::vector<delivered> want;
  } cases[] = {
      {"CRLF header lines",
       "0000006 abcd alice\r\nhello\n0000006 ABCD bob\r\nworld\n",
       {{{"rmail", "alice"}, "hello\n"}, {{"rmail", "bob"}, "world\n"}}},
      {"CRs in a body are dropped and not counted",
       "0000007 abcd alice\n\rhel\r\nlo\r\n\r" + record("next", "after\n"),
       {{{"rmail", "alice"}, "hel\nlo\n"}, next}},
      {"CRs anywhere in a header line are dropped",
       "00\r00003 a\rBcD ali\rce\r \rbob\r\r\nabc" + record("next", "after\n"),
       {{{"rmail", "alice", "bob"}, "abc"}, next}},
      {"Ctrl-Z where a header line would begin ends the batch",
       record("alice", "one\n") + "\x1a" + record("bob", "never\n"),
       {{{"rmail", "alice"}, "one\n"}}},
      {"Ctrl-Z as the first byte is an empty batch",
       std::string("\x1a").append(record("bob", "never\n")),
       {}},
      {"zero-length body",
       record("alice", "") + record("next", "after\n"),
       {{{"rmail", "alice"}, ""}, next}},
      {"separators only: rmail without an address",
       "0000004 abcd \t \v\f \nbody" + record("next", "after\n"),
       {{{"rmail"}, "body"}, next}},
      {"96 addresses",
       "0000002 abcd " + many_text + "\nhi" + record("next", "after\n"),
       {{rmail_with(many), "hi"}, next}},
      {"header line with its line feed as 4094th character",
       line_4094 + "abc" + record("next", "after\n"),
       {{rmail_with(long_addresses), "abc"}, next}},
      {"4094 characters once its CRs are removed",
       line_4094_crlf + "abc" + record("next", "after\n"),
       {{rmail_with(long_addresses), "abc"}, next}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = c.input;
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    EXPECT_EQ(got.error_output, repeat(pacing, c.want.size()));
    EXPECT_EQ(deliveries(recorded_calls(mail.records, c.want.size())), c.want);
  }
}

// Catches a body cut short by byte 26 delivered anyway, or a record after it delivered.
TEST(delivery_batch, ctrl_z_inside_a_body_fails_the_record) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options run;
  run.env = mail.env();
  run.input =
      record("alice", "one\n") + "0000010 abcd bob\npar\x1atial!" + record("carol", "three");
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 33) << got.error_output;
  EXPECT_EQ(got.error_output, pacing);
  EXPECT_EQ(argvs(recorded_calls(mail.records, 2)),
            (std::vector<words>{{"rmail", "alice"}, postmaster}));
}

// Catches a refused header line (a leading dash, a 97th address, 4095 characters) whose record or a
// later one reaches a mailer, the wrong reason saved, or a dash inside an address refused.
TEST(delivery_batch, refused_header_lines_deliver_nothing_more) {
  words unused;
  const std::string line_4095 = header_of_length(longest_header_line + 1, 3, unused);
  std::string ninety_six;
  for (int i = 1; i <= 96; ++i) ninety_six += " u" + std::to_string(i);
  struct {
    std::string name;
    std::string failing;  // the record after a good one
    std::string want_reason;
  } cases[] = {
      {"leading dash on a later address", "0000003 abcd bob -odq\ntwo",
       "Error: Header line corrupted (bad dest address)"},
      {"leading dash on the first address", "0000003 abcd -fspoof bob\ntwo",
       "Error: Header line corrupted (bad dest address)"},
      {"a lone dash", "0000003 abcd bob\t-\ntwo",
       "Error: Header line corrupted (bad dest address)"},
      {"dash on a 97th address: the dash is seen first", "0000003 abcd" + ninety_six + " -x\ntwo",
       "Error: Header line corrupted (bad dest address)"},
      {"97th address", "0000003 abcd" + ninety_six + " u97\ntwo",
       "Error: Header line corrupted (Too many args)"},
      {"header line of 4095 characters", line_4095 + "two",
       "Error: Header line corrupted (missing newline)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = record("alice", "one\n") + c.failing + record("carol", "three");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 33) << got.error_output;
    EXPECT_EQ(got.error_output, pacing);
    EXPECT_EQ(argvs(recorded_calls(mail.records, 2)),
              (std::vector<words>{{"rmail", "alice"}, postmaster}));
    EXPECT_EQ(saved_reason(mail), c.want_reason);
  }
  {
    SCOPED_TRACE("a dash inside an address is an ordinary byte");
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input = record("a-b c- x--", "one\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    EXPECT_EQ(argvs(recorded_calls(mail.records, 1)),
              (std::vector<words>{{"rmail", "a-b", "c-", "x--"}}));
  }
}

// Catches a word on the command line not reported, the wrong word named, or the batch not delivered
// because of it.
TEST(delivery_command_line, words_are_reported_and_the_batch_still_delivered) {
  struct {
    std::string name;
    words args;
    std::string want_shown;
  } cases[] = {
      {"one word", {"extra"}, "extra"},
      {"two words", {"first", "second"}, "first"},
      {"a word with blanks and percent signs", {"a %s b %n"}, "a %s b %n"},
      {"an empty word", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.args = c.args;
    run.input = record("alice", "one\n") + record("bob", "two\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    EXPECT_EQ(got.error_output,
              "Wrong arg: " + c.want_shown + "\n\nUsage: dovrin < batchfile\n" + repeat(pacing, 2));
    EXPECT_EQ(deliveries(recorded_calls(mail.records, 2)),
              (std::vector<delivered>{{{"rmail", "alice"}, "one\n"}, {{"rmail", "bob"}, "two\n"}}));
  }
}

// Catches a missing rmail that pauses, says the wrong thing, or ends in a status that does not tell
// whether postmaster heard; and postmaster's rmail searched from Errors, where whoever can write to
// the base may have put one (a "." in PATH stands for the directory dovrin started in).
TEST(delivery_failure, rmail_missing_for_a_record) {
  struct {
    std::string name;
    bool rmail_in_errors;  // never to be run
    int want_status;
    std::string want_error_output;
  } cases[] = {
      {"an rmail in Errors is never run", true, 44, cant_mail + cant_mail_postmaster},
      {"no rmail anywhere", false, 44, cant_mail + cant_mail_postmaster},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    make_dir(scratch / "empty");
    make_dir(scratch / "work");
    if (c.rmail_in_errors) {
      make_dir(mail.base + "/Errors");
      make_symlink(recording_rmail_path(), mail.base + "/Errors/rmail");
    }
    run_options run;
    run.env = mail.env({{"PATH", scratch / "empty" + ":."}});
    run.cwd = scratch / "work";
    run.input = record("alice", "one\n") + record("bob", "two\n");
    ASSERT_EQ(rmail_along(scratch / "empty" + ":.", run.cwd), "") << "an rmail is along PATH";
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.error_output, c.want_error_output);
    EXPECT_EQ(argvs(recorded_calls(mail.records)), std::vector<words>{});
    EXPECT_EQ(saved_reason(mail), "Error: Can't send");
  }
}

// Catches a body that a mailer reading nothing could not take passed off as delivered, dovrin ended
// by the broken pipe, or a body that fits the pipe failed.
TEST(delivery_failure, rmail_that_exits_without_reading) {
  struct {
    std::string name;
    std::size_t body_size;
    int want_status;
    std::vector<words> want_argvs;
    std::string want_error_output;
    std::string want_reason;
    bool needs_pipe_of_4096 = false;
  } cases[] = {
      {"1 MB body", 1 << 20, 33, {{"rmail", "bob"}, postmaster}, pacing, "Error: Can't send"},
      // Twice the pipe's 4096 bytes: in a larger pipe the body would go in
      // whole and be lost with the mailer.
      {"8 KiB body", 8192, 33, {{"rmail", "bob"}, postmaster}, pacing, "Error: Can't send", true},
      {"100-byte body fits the pipe",
       100,
       0,
       {{"rmail", "bob"}, {"rmail", "carol"}},
       repeat(pacing, 2),
       "<0 saved files>"},
  };
#if defined(DOVRIN_HAVE_SETPIPE_SZ)
  constexpr bool pipe_size_chosen = true;
#else
  constexpr bool pipe_size_chosen = false;
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_pipe_of_4096 && !pipe_size_chosen) {
      // The system's own pipe (64 KiB on Linux) takes the whole body here.
      std::printf("[ SKIPPED  ] row \"%s\": this build of the layer cannot set a pipe's size\n",
                  c.name.c_str());
      continue;
    }
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.env.push_back({"RMAIL_READ_LIMIT", "0"});
    // rmail stays alive a moment, so the write is known to come before its end.
    run.env.push_back({"RMAIL_DELAY_MS", "100"});
    run.input = record("bob", varied_body(c.body_size)) + record("carol", "later\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_EQ(got.error_output, c.want_error_output);
    std::vector<rmail_call> calls = recorded_calls(mail.records, c.want_argvs.size());
    EXPECT_EQ(argvs(calls), c.want_argvs);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].input, "");
    }
    EXPECT_EQ(saved_reason(mail), c.want_reason);
  }
}

// Catches PATH searched out of order, so that a later directory's rmail runs instead of the first.
TEST(delivery_search, path_directories_in_order_first_wins) {
  struct {
    std::string name;
    bool second_first;
  } cases[] = {{"bin before bin2", false}, {"bin2 before bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string bin2 = scratch / "bin2";
    const std::string records2 = scratch / "records2";
    make_dir(bin2);
    make_dir(records2);
    write_redirecting_rmail(scratch / "rmail-records2", records2);
    make_symlink(scratch / "rmail-records2", bin2 + "/rmail");
    const std::string path = c.second_first ? bin2 + ":" + mail.bin : mail.bin + ":" + bin2;
    run_options run;
    run.env = mail.env({{"PATH", path}});
    run.input = record("alice", "one\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    const std::string& used = c.second_first ? records2 : mail.records;
    const std::string& unused = c.second_first ? mail.records : records2;
    // The wrapper in bin2 cannot keep argv[0]; the addresses tell enough.
    std::vector<rmail_call> calls = recorded_calls(used, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(words(calls[0].argv.begin() + 1, calls[0].argv.end()), words{"alice"});
    EXPECT_EQ(calls[0].input, "one\n");
    EXPECT_EQ(list_dir(unused), words{});
  }
}

// Catches an rmail entry that cannot run skipped for one later along PATH.
TEST(delivery_search, first_entry_that_cannot_run_ends_the_search) {
  struct {
    std::string name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a directory named rmail", [](const std::string& path) { make_dir(path); }},
      {"a file without execute permission",
       [](const std::string& path) {
         write_file(path, std::string("\x7f") + "ELF not really\n", 0644);
       }},
      {"a copy of rmail without execute permission",
       [](const std::string& path) { write_file(path, read_file(recording_rmail_path()), 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string blocked = scratch / "blocked";
    make_dir(blocked);
    c.plant(blocked + "/rmail");
    run_options run;
    run.env = mail.env({{"PATH", blocked + ":" + mail.bin}});
    run.input = record("alice", "one\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 44);
    EXPECT_EQ(got.error_output, cant_mail + cant_mail_postmaster);
    EXPECT_EQ(list_dir(mail.records), words{});
  }
}

// Catches the working directory searched where PATH does not name it, or not searched where an
// empty element or "." does.
TEST(delivery_search, current_directory_only_where_path_names_it) {
  struct {
    std::string name;
    std::string path;  // "E" stands for an existing empty directory
    bool want_found;
  } cases[] = {
      {"PATH without the current directory", "E", false},
      {"PATH without it, directory listed twice", "E:E", false},
      {"empty element first", ":E", true},
      {"empty element last", "E:", true},
      {"empty element in the middle", "E::E", true},
      {"dot", "E:.", true},
      {"PATH set to the empty text", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string work = scratch / "work";
    make_dir(scratch / "empty");
    make_dir(work);
    make_symlink(recording_rmail_path(), work + "/rmail");
    std::string path;
    for (char ch : c.path) path += ch == 'E' ? scratch / "empty" : std::string(1, ch);
    run_options run;
    run.env = mail.env({{"PATH", path}});
    run.cwd = work;
    run.input = record("alice", "one\n");
    run_result got = run_dovrin(run);
    if (c.want_found) {
      EXPECT_EQ(got.status, 0) << got.error_output;
      EXPECT_EQ(got.error_output, pacing);
      std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
      EXPECT_EQ(deliveries(calls), (std::vector<delivered>{{{"rmail", "alice"}, "one\n"}}));
    } else {
      EXPECT_EQ(got.status, 44);
      EXPECT_EQ(got.error_output, cant_mail + cant_mail_postmaster);
      EXPECT_EQ(list_dir(mail.records), words{});
    }
  }
}

// What the recording interpreter script was given.
struct script_call {
  words argv;
  std::string input;
  bool operator==(const script_call&) const = default;
};

void PrintTo(const script_call& c, std::ostream* out) {
  *out << "{argv " << ::testing::PrintToString(c.argv) << ", input "
       << ::testing::PrintToString(c.input) << "}";
}

// An interpreter for COMSPEC that records "$0" (the path it was run by) and
// its arguments NUL-separated, and its standard input, one directory per
// call, "done" last. PATH is the test's own, so tools are named in full.
void write_recording_interpreter(const std::string& path, const std::string& calls) {
  write_file(path,
             "#!/bin/sh\n"
             "d='" +
                 calls +
                 "'/$$\n"
                 "/bin/mkdir \"$d\" || exit 1\n"
                 "printf '%s\\0' \"$0\" \"$@\" > \"$d/argv\"\n"
                 "/bin/cat > \"$d/stdin\"\n"
                 ": > \"$d/done\"\n",
             0755);
}

std::vector<script_call> script_calls(const std::string& calls, std::size_t expected) {
  auto finished = [&] {
    std::size_t done = 0;
    for (const std::string& name : list_dir(calls)) done += exists(calls + "/" + name + "/done");
    return done;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<script_call> all;
  for (const std::string& name : list_dir(calls)) {
    const std::string dir = calls + "/" + name;
    if (!exists(dir + "/done")) {
      all.push_back({{"<unfinished>"}, ""});
      continue;
    }
    script_call call;
    call.argv = nul_separated(read_file(dir + "/argv"));
    call.input = read_file(dir + "/stdin");
    all.push_back(call);
  }
  return all;
}

// Catches a command file run other than as COMSPEC with its path and the addresses, or an address
// that a shell gets to parse.
TEST(delivery_search, command_file_runs_through_comspec_with_addresses_unparsed) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string cmdbin = scratch / "cmdbin";
  const std::string work = scratch / "work";
  const std::string calls = scratch / "calls";
  const std::string interpreter = scratch / "comspec";
  for (const std::string& dir : {cmdbin, work, calls}) make_dir(dir);
  write_file(cmdbin + "/rmail.cmd", "@echo never read by dovrin\n", 0644);
  write_recording_interpreter(interpreter, calls);
  const words addresses = {"alice",
                           "a;touch${IFS}pwned",
                           "$(touch",
                           "pwned)",
                           "|touch${IFS}pwned",
                           "`touch${IFS}pwned`",
                           "&&touch${IFS}pwned",
                           "'\"\\"};
  std::string line;
  for (const std::string& a : addresses) line += " " + a;
  run_options run;
  run.env = mail.env({{"PATH", cmdbin}, {"COMSPEC", interpreter}});
  run.cwd = work;
  run.input = record(line, "body\n");
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(got.error_output, pacing);
  words want_argv = {interpreter, cmdbin + "/rmail.cmd"};
  want_argv.insert(want_argv.end(), addresses.begin(), addresses.end());
  EXPECT_EQ(script_calls(calls, 1), (std::vector<script_call>{{want_argv, "body\n"}}));
  for (const std::string& dir : {work, scratch.path(), cmdbin, mail.base}) {
    EXPECT_FALSE(exists(dir + "/pwned")) << dir;
  }
  EXPECT_EQ(list_dir(mail.records), words{});
}

// Catches an interpreter given another argv[0] than COMSPEC, the wrong body, or descriptors beyond
// 0, 1 and 2.
TEST(delivery_search, command_file_interpreter_gets_comspec_as_argv0) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string cmdbin = scratch / "cmdbin";
  make_dir(cmdbin);
  write_file(cmdbin + "/rmail.cmd", "@echo\n", 0644);
  const std::string interpreter = scratch / "interpreter";
  make_symlink(recording_rmail_path(), interpreter);
  run_options run;
  run.env = mail.env({{"PATH", cmdbin}, {"COMSPEC", interpreter}});
  run.input = record("alice bob", "body\n");
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  std::vector<rmail_call> calls = recorded_calls(mail.records, 1);
  EXPECT_EQ(
      deliveries(calls),
      (std::vector<delivered>{{{interpreter, cmdbin + "/rmail.cmd", "alice", "bob"}, "body\n"}}));
  if (!calls.empty()) {
    EXPECT_EQ(calls[0].fds, (std::vector<int>{0, 1, 2}));
  }
}

// Catches a command file started with COMSPEC unset or empty instead of a failed start.
TEST(delivery_search, command_file_without_comspec_cannot_mail) {
  struct {
    std::string name;
    environment comspec;
  } cases[] = {{"COMSPEC unset", {}}, {"COMSPEC empty", {{"COMSPEC", ""}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string cmdbin = scratch / "cmdbin";
    make_dir(cmdbin);
    write_file(cmdbin + "/rmail.cmd", "@echo\n", 0755);
    run_options run;
    run.env = mail.env(with_entries({{"PATH", cmdbin}}, c.comspec));
    run.input = record("alice", "one\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 44);
    EXPECT_EQ(got.error_output, cant_mail + cant_mail_postmaster);
    EXPECT_EQ(saved_reason(mail), "Error: Can't send");
  }
}

// Catches an rmail.cmd in an earlier directory taken before an rmail program later along PATH.
TEST(delivery_search, program_anywhere_in_path_beats_an_earlier_command_file) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  const std::string cmdbin = scratch / "cmdbin";
  const std::string calls = scratch / "calls";
  make_dir(cmdbin);
  make_dir(calls);
  write_file(cmdbin + "/rmail.cmd", "@echo\n", 0644);
  write_recording_interpreter(scratch / "comspec", calls);
  run_options run;
  run.env = mail.env({{"PATH", cmdbin + ":" + mail.bin}, {"COMSPEC", scratch / "comspec"}});
  run.input = record("alice", "one\n");
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_EQ(deliveries(recorded_calls(mail.records, 1)),
            (std::vector<delivered>{{{"rmail", "alice"}, "one\n"}}));
  EXPECT_EQ(list_dir(calls), words{});
}

// Catches a pipe end or inherited descriptor leaking into a mailer, or a message of dovrin's
// landing in a body when it was started with 1 and 2 closed.
TEST(delivery_isolation, rmail_inherits_only_descriptors_0_1_2) {
  struct {
    std::string name;
    words prefix;
    std::vector<int> closed;
  } cases[] = {
      {"plain start", {}, {}},
      {"dovrin started with descriptor 5 open",
       {"/bin/sh", "-c", "exec 5</dev/null; exec \"$0\" \"$@\""},
       {}},
      {"dovrin started with descriptors 1 and 2 closed", {}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.prefix = c.prefix;
    run.closed_fds = c.closed;
    run.input = record("alice", "one\n") + record("bob", varied_body(10000)) + record("carol", "");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    std::vector<rmail_call> calls = recorded_calls(mail.records, 3);
    EXPECT_TRUE(
        same_deliveries(calls, (std::vector<delivered>{{{"rmail", "alice"}, "one\n"},
                                                       {{"rmail", "bob"}, varied_body(10000)},
                                                       {{"rmail", "carol"}, ""}})));
    for (const rmail_call& call : calls) {
      EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << call.argv.back();
    }
  }
}

// Catches an environment entry added, dropped, merged or reordered on its way to a mailer.
TEST(delivery_isolation, rmail_environment_is_exactly_dovrins) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  run_options run;
  run.env = mail.env();
  run.env.push_back({"SAME", "first"});
  run.env.push_back({"EMPTY", ""});
  run.env.push_back({"SAME", "second"});
  run.env.push_back({"ODD", "a=b c\tofficial"});
  run.env.push_back({"lower_case", "x"});
  run.input = record("alice", "one\n") + record("bob", "two\n");
  run_result got = run_dovrin(run);
  EXPECT_EQ(got.status, 0) << got.error_output;
  words want;
  for (const auto& [name, value] : run.env) want.push_back(name + "=" + value);
  std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
  ASSERT_EQ(calls.size(), 2u);
  for (const rmail_call& call : calls) {
    SCOPED_TRACE(call.argv.back());
    EXPECT_EQ(call.environment, want);
  }
}

// Catches a mailer starting with SIGPIPE ignored or blocked because dovrin found it so.
TEST(delivery_isolation, rmail_starts_with_sigpipe_at_its_default) {
  struct {
    std::string name;
    words prefix;
  } cases[] = {
      {"inherited at its default", {}},
      {"inherited ignored", {"/usr/bin/env", "--ignore-signal=PIPE"}},
      {"inherited blocked", {"/usr/bin/env", "--block-signal=PIPE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.prefix = c.prefix;
    run.input = record("alice", "one\n") + record("bob", "two\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    for (const rmail_call& call : calls) EXPECT_EQ(call.sigpipe, "default") << call.argv.back();
  }
}

// Catches a mailer for a record started anywhere but dovrin's working directory.
TEST(delivery_isolation, rmail_runs_in_dovrins_working_directory) {
  struct {
    std::string name;
    std::string subdir;
  } cases[] = {{"plain name", "work"}, {"name with blanks", "my work dir"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    const std::string work = scratch / c.subdir;
    make_dir(work);
    run_options run;
    run.env = mail.env();
    run.cwd = work;
    run.input = record("alice", "one\n") + record("bob", "two\n");
    run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 0) << got.error_output;
    std::vector<rmail_call> calls = recorded_calls(mail.records, 2);
    ASSERT_EQ(calls.size(), 2u);
    for (const rmail_call& call : calls) EXPECT_EQ(call.cwd, real_path(work)) << call.argv.back();
  }
}

// Writes `data` into a FIFO a few bytes at a time with a pause between
// writes, so that dovrin's reads come back short and in odd places (inside
// CRLF pairs, header fields, bodies).
class dribbling_writer {
 public:
  dribbling_writer(const std::string& fifo, const std::string& data)
      : thread_([fifo, data] { feed(fifo, data); }) {}
  ~dribbling_writer() { thread_.join(); }
  dribbling_writer(const dribbling_writer&) = delete;
  dribbling_writer& operator=(const dribbling_writer&) = delete;

 private:
  static void feed(const std::string& fifo, const std::string& data) {
    ::signal(SIGPIPE, SIG_IGN);  // dovrin may stop reading; that is its test's business
    // Non-blocking until dovrin has the reading end open, so a run that
    // never starts cannot hang the test.
    int fd = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Mostly a few bytes, now and then more, so that the split points
    // wander through every kind of field.
    static constexpr std::size_t steps[] = {1, 2, 3, 5, 7, 11, 64, 331};
    std::size_t done = 0;
    for (std::size_t i = 0; done < data.size(); ++i) {
      std::size_t size = std::min(steps[i % std::size(steps)], data.size() - done);
      ssize_t n = ::write(fd, data.data() + done, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  }
  std::thread thread_;
};

// Catches a byte lost, doubled or mistranslated where a read ends, with the batch from a file, a
// pipe or a few bytes at a time.
TEST(delivery_input, same_bytes_from_a_file_a_pipe_and_small_chunks) {
  // A body larger than the input buffer's direct-read threshold, with CRs
  // that shrink what each read brings.
  const std::string large = varied_body(20000);
  std::string large_with_crs;
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (i % 97 == 0) large_with_crs += '\r';
    large_with_crs += large[i];
  }
  const std::string nul_body("\0\n\0", 3);
  const std::string input = "0000014 abcd alice\r\nline\r\none\r\n\rtwo\r\r\n\r\n\r\r" +
                            std::string("0000000 abcd bob\r\n") +
                            record("carol dave", large_with_crs) + "0000003 abcd \t\n" + nul_body +
                            record("eve", "end\n");
  const std::vector<delivered> want = {
      {{"rmail", "alice"}, "line\none\ntwo\n\n"},
      {{"rmail", "bob"}, ""},
      {{"rmail", "carol", "dave"}, large},
      {{"rmail"}, nul_body},
      {{"rmail", "eve"}, "end\n"},
  };
  enum class source { file, pipe, fifo_in_small_chunks };
  struct {
    std::string name;
    source from;
  } cases[] = {
      {"regular file", source::file},
      {"pipe", source::pipe},
      {"FIFO fed a few bytes at a time", source::fifo_in_small_chunks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    mail_setup mail(scratch);
    run_options run;
    run.env = mail.env();
    run.input_through_pipe = c.from == source::pipe;
    run_result got;
    if (c.from == source::fifo_in_small_chunks) {
      const std::string fifo = scratch / "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      run.input_path = fifo;
      dribbling_writer writer(fifo, input);
      got = run_dovrin(run);
    } else {
      run.input = input;
      got = run_dovrin(run);
    }
    EXPECT_EQ(got.status, 0) << got.error_output;
    EXPECT_EQ(got.error_output, repeat(pacing, want.size()));
    EXPECT_TRUE(same_deliveries(recorded_calls(mail.records, want.size()), want));
  }
}

}  // namespace
}  // namespace dovrin::test

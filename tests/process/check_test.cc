// dovrin-check as a whole, run as the real binary in scratch directories:
// its report on clean and broken batches next to what dovrin itself makes
// of the same input, the lengths it says would fit, the cut from record N
// next to what dovrin had left, the list of saved batches, the usage, and
// its memory on a batch far larger than it may use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check_support.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

const std::string early = record("early", "first message\r\n") + record("second", "two\n");
constexpr std::size_t early_records = 2;

// The lines that offer a length.
std::vector<std::string> hint_lines(const std::string& report) {
  std::vector<std::string> hints;
  for (const std::string& line : lines_of(report)) {
    if (line.find(" would fit") != std::string::npos) hints.push_back(line);
  }
  return hints;
}

std::string header_for(std::size_t length, const std::string& addresses) {
  char head[32];
  std::snprintf(head, sizeof head, "%07zu abcd ", length);
  return head + addresses + "\n";
}

// Catches a summary that miscounts records, bytes or addresses, a record
// line with the wrong offset, length or first address, or a clean batch
// that does not exit 0, whether named, given as "-" or on standard input.
TEST(dovrin_check, a_clean_batch_is_summed_up_record_by_record) {
  const std::string r1 = summed_record("alice bob", "hello\r\nworld\r\n");  // 12 bytes translated
  const std::string r2 = summed_record("carol", patterned_body(70000, 3));
  const std::string r3 = summed_record(" ", "x");  // no address at all
  const std::string batch = r1 + r2 + r3;
  const std::size_t at2 = translated(r1).size();
  const std::size_t at3 = at2 + r2.size();
  auto field = [](const std::string& r) { return r.substr(8, 4); };
  const std::vector<std::string> want_records = {
      "record 1 at offset 0: 12 bytes, 2 addresses, first \"alice\", checksum " + field(r1) +
          " matches",
      "record 2 at offset " + std::to_string(at2) + ": 70000 bytes, 1 address, first \"carol\"" +
          ", checksum " + field(r2) + " matches",
      "record 3 at offset " + std::to_string(at3) + ": 1 byte, no address, checksum 0078 matches",
  };
  const std::string summary = "all good: 3 records, 70013 bytes of messages, 3 addresses";
  const std::string sums = "checksums: all 3 match";

  scratch_dir scratch;
  write_file(scratch / "batch", batch);
  struct input_case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string shown_as;
  };
  const std::vector<input_case> cases = {
      {"named", {"-v", scratch / "batch"}, "", scratch / "batch"},
      {"standard input", {"-v"}, batch, "standard input"},
      {"dash", {"-v", "-"}, batch, "standard input"},
  };
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result got = run_check(c.args, plain_environment, c.input);
    EXPECT_EQ(got.status, 0) << got.error_output;
    std::string want;
    for (const std::string& line : want_records) want += c.shown_as + ": " + line + "\n";
    want += c.shown_as + ": " + summary + "\n" + c.shown_as + ": " + sums + "\n";
    EXPECT_EQ(got.output, want);
    EXPECT_EQ(got.error_output, "");
  }

  write_file(scratch / "second", r3);
  const run_result two = run_check({scratch / "batch", scratch / "second"});
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.output, scratch / "batch" + ": " + summary + "\n" + scratch / "batch" + ": " +
                            sums + "\n" + scratch / "second" +
                            ": all good: 1 record, 1 byte of messages, 0 addresses\n" +
                            scratch / "second" + ": checksums: the one record matches\n");
}

// Catches a status that is the last input's instead of the worst over
// all of them, whatever their order.
TEST(dovrin_check, the_status_is_the_worst_over_all_inputs) {
  scratch_dir scratch;
  write_file(scratch / "good", record("a", "x\n"));
  write_file(scratch / "bad", "00x0002 abcd a\nx\n");
  const std::string missing = scratch / "missing";
  struct order_case {
    const char* name;
    std::vector<std::string> args;
    int want;
  };
  const std::vector<order_case> cases = {
      {"bad, then good", {scratch / "bad", scratch / "good"}, 1},
      {"good, then bad", {scratch / "good", scratch / "bad"}, 1},
      {"missing between", {scratch / "bad", missing, scratch / "good"}, 2},
      {"missing first", {missing, scratch / "good"}, 2},
      {"good twice", {scratch / "good", scratch / "good"}, 0},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_check(c.args).status, c.want);
  }
}

struct fault_case {
  const char* name;
  std::string failing;  // from the failed record's header line on
  // dovrin's saved file, checked in its turn, fails its record 1 the same
  // way (not so where dovrin added a line feed the input did not have).
  bool saved_file_fails_the_same = true;
};

std::vector<fault_case> fault_cases() {
  const std::string later = record("carol", "never delivered\n");
  std::string many;
  for (int i = 1; i <= 97; ++i) many += " a" + std::to_string(i);
  const std::string start = "0000001 abcd dave";
  return {
      {"letter in the length", "00a0005 abcd dave\nhello" + later},
      {"byte 0xb5 in the length",
       "000\xb5"
       "005 abcd dave\nhello" +
           later},
      {"line shorter than the length field", "12345\n" + later},
      {"x at position 8", "0000005xabcd dave\nhello" + later},
      {"tab at position 8", "0000005\tabcd dave\nhello" + later},
      {"seven digits only", "0000005\nhello" + later},
      {"g in the checksum", "0000005 abcg dave\nhello" + later},
      {"byte 0xe1 in the checksum",
       "0000005 a\xe1"
       "cd dave\nhello" +
           later},
      {"x at position 13", "0000005 abcdx dave\nhello" + later},
      {"tab at position 13", "0000005 abcd\tdave\nhello" + later},
      {"line ends after the checksum", "0000005 abcd\nhello" + later},
      {"nothing after the space at 13", "0000005 abcd \nhello" + later},
      {"97 addresses", "0000005 abcd" + many + "\nhello" + later},
      {"address with a leading dash", "0000005 abcd dave -odq\nhello" + later},
      {"last line without a line feed", "0000005 abcd dave", false},
      {"4095 characters",
       start + std::string(longest_header_line + 1 - start.size(), 'x') + "\nq" + later},
      {"NUL inside the addresses", "0000005 abcd da\0ve\nhello"s + later},
      {"a stray line after the last record", "\n"},
      {"message cut short", "0000010 abcd dave\nabc"},
      {"byte 26 inside the message",
       "0000010 abcd dave\nabc\x1a"
       "defghij" +
           later},
      {"carriage returns not counted", "0000006 abcd dave\r\nab\r\ncd"},
  };
}

// Catches a fault that dovrin-check names otherwise than dovrin does, or
// places at another record or offset than the one dovrin failed at, in the
// batch and in the file dovrin saved of it.
TEST(dovrin_check, names_every_fault_as_dovrin_does) {
  for (const fault_case& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = early + c.failing;
    const dovrin_outcome dovrin = run_real_dovrin(input);
    ASSERT_EQ(dovrin.status, 33);
    ASSERT_EQ(dovrin.deliveries.size(), early_records);
    const std::string dovrin_reason = first_line(dovrin.saved).substr(sizeof "Error: " - 1);

    scratch_dir scratch;
    write_file(scratch / "batch", input);
    const run_result got = run_check({scratch / "batch"});
    EXPECT_EQ(got.status, 1) << got.error_output;
    const reported_fault fault = fault_in(got.output);
    ASSERT_TRUE(fault.found) << got.output;
    EXPECT_EQ(fault.reason, dovrin_reason);
    EXPECT_EQ(fault.record, early_records + 1);
    EXPECT_EQ(fault.offset, translated(early).size());
    EXPECT_TRUE(has_line(got.output, scratch / "batch" + ": 2 records, 18 bytes of messages, " +
                                         "2 addresses good before the fault"))
        << got.output;

    write_file(scratch / "saved", dovrin.saved);
    const run_result again = run_check({scratch / "saved"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(
        has_line(again.output, scratch / "saved" + ": saved batch: Error: " + dovrin_reason))
        << again.output;
    if (c.saved_file_fails_the_same) {
      const reported_fault saved_fault = fault_in(again.output);
      EXPECT_EQ(saved_fault.reason, dovrin_reason) << again.output;
      EXPECT_EQ(saved_fault.record, 1u);
      EXPECT_EQ(saved_fault.offset, first_line(dovrin.saved).size() + 1);
    }
  }
}

// Five records of mail, record 3 large, each message ending in a line feed.
struct damaged_batch {
  std::vector<std::string> bodies;
  std::vector<std::string> addresses = {"alice", "bob", "carol", "dave", "erin"};
  std::string with_length_of_3(std::size_t length) const {
    std::string batch;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      batch += header_for(i == 2 ? length : bodies[i].size(), addresses[i]) + bodies[i];
    }
    return batch;
  }
};

damaged_batch five_records(std::size_t third) {
  damaged_batch b;
  b.bodies = {mail_body(1200, 1), mail_body(3000, 2), mail_body(third, 3), mail_body(58, 4),
              mail_body(777, 5)};
  return b;
}

// Catches a length damaged into other digits blamed on the record where it
// shows instead of on the record it is in, a wrong length offered, or the
// offer missing, on standard input or from a file, the message shorter or
// longer than what standard input can search again.
TEST(dovrin_check, a_length_damaged_into_other_digits_names_its_record) {
  for (std::size_t third : {std::size_t{20000}, std::size_t{2044258}}) {
    const damaged_batch b = five_records(third);
    struct damage_case {
      const char* name;
      std::size_t said;
      std::size_t fault_at;  // where it shows: the next record, or itself when it swallows all
    };
    for (const damage_case& d :
         {damage_case{"5 too many", third + 5, 4}, damage_case{"5 too few", third - 5, 4},
          damage_case{"a digit up", third + 100000, 3}}) {
      SCOPED_TRACE(std::string(d.name) + ", record 3 of " + std::to_string(third) + " bytes");
      const std::string broken = b.with_length_of_3(d.said);
      scratch_dir scratch;
      write_file(scratch / "batch", broken);
      const std::string want = "record 3 says " + std::to_string(d.said) +
                               " bytes; a header line starts " + std::to_string(third) +
                               " bytes after it: length " + std::to_string(third) + " would fit";
      const bool beyond_window = d.said > 262144;

      const run_result named = run_check({scratch / "batch"});
      EXPECT_EQ(named.status, 1);
      EXPECT_EQ(fault_in(named.output).record, d.fault_at) << named.output;
      EXPECT_TRUE(has_line(named.output, scratch / "batch" + ": " + want)) << named.output;
      if (d.said == third + 5) {
        // Record 4's line, read 5 bytes late, is what dovrin saves: its
        // own length is offered too.
        EXPECT_EQ(hint_lines(named.output),
                  (std::vector<std::string>{
                      scratch / "batch" +
                          ": record 4 has no readable length; a header line starts 58 bytes "
                          "after it: length 58 would fit",
                      scratch / "batch" + ": " + want}));
      }

      const run_result piped = run_check({}, plain_environment, broken);
      EXPECT_EQ(fault_in(piped.output).record, d.fault_at);
      const std::string note =
          beyond_window ? " (standard input: only its last 262144 bytes could be searched again)"
                        : "";
      EXPECT_TRUE(has_line(piped.output, "standard input: " + want + note)) << piped.output;

      // The length offered is the mending.
      write_file(scratch / "mended", b.with_length_of_3(third));
      EXPECT_EQ(run_check({scratch / "mended"}).status, 0);
    }
  }
}

// Catches the hint missing for the cases that show at the failed record
// itself: its own length damaged into other bytes (the example of
// dovrin(8)), and the line dovrin saves after a length damaged by +5,
// which is record 1 of its file.
TEST(dovrin_check, a_length_that_does_not_fit_its_own_record) {
  const std::string example =
      "0000057 0000 alice\n"
      "From bob Tue Mar  5 14:07:09 1996\n"
      "Subject: one\n"
      "\n"
      "body one\n"
      "00x0011 0000 carol\n"
      "0123456789\n";
  const damaged_batch b = five_records(20000);
  const dovrin_outcome plus_five = run_real_dovrin(b.with_length_of_3(20005));
  ASSERT_EQ(plus_five.status, 33);
  ASSERT_EQ(plus_five.deliveries.size(), 3u);
  EXPECT_EQ(first_line(plus_five.saved), "Error: Header line corrupted (bad length)");

  struct own_case {
    const char* name;
    std::string input;
    std::size_t want_record;
    std::string want;
  };
  const std::vector<own_case> cases = {
      {"dovrin(8)'s example", example, 2,
       "record 2 has no readable length; the input ends 11 bytes after it: length 11 would fit"},
      {"the saved rest after +5", plus_five.saved, 1,
       "record 1 has no readable length; a header line starts 58 bytes after it: length 58 would "
       "fit"},
  };
  for (const own_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    write_file(scratch / "batch", c.input);
    const run_result got = run_check({scratch / "batch"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(fault_in(got.output).record, c.want_record) << got.output;
    // This one and no other: none blames a record whose length is right.
    EXPECT_EQ(hint_lines(got.output), std::vector<std::string>{scratch / "batch" + ": " + c.want});
  }
  EXPECT_TRUE(has_line(run_check({}, plain_environment, example).output,
                       "standard input: " + cases[0].want));
  // A last line cut short by the end of the input is just that; a line
  // that is a header line but for its address needs no other length.
  scratch_dir scratch;
  for (const std::string& tail : {"0000005 abcd dave"s, "0000002 abcd -x\nab"s}) {
    write_file(scratch / "batch", record("a", "x\n") + tail);
    const run_result got = run_check({scratch / "batch"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(hint_lines(got.output), std::vector<std::string>{}) << got.output;
  }
}

// Catches the messages of a sender that fills no checksum summed to the
// end of the batch, or a record not summed shown as matching.
TEST(dovrin_check, gives_up_summing_where_the_field_says_nothing) {
  std::string batch;
  for (int i = 0; i < 10; ++i)
    batch += record(std::string("a") + std::to_string(i), mail_body(300, i));
  const run_result got = run_check({"-v"}, plain_environment, batch);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(has_line(got.output,
                       "standard input: checksums: none of the first 8 match: the sender does not "
                       "fill the field (the other 2 were not summed)"))
      << got.output;
  EXPECT_NE(got.output.find("record 9 at offset "), std::string::npos);
  const std::string ninth = got.output.substr(got.output.find("record 9 at offset "));
  EXPECT_EQ(ninth.substr(0, ninth.find('\n')).substr(ninth.find(", checksum ")),
            ", checksum abcd, not summed");
}

// Catches an offset or length that counts carriage returns or bytes after
// a byte 26, which dovrin never sees.
TEST(dovrin_check, counts_the_bytes_dovrin_reads) {
  const std::string batch = record("a", "one\r\ntwo\r\n") + "0000004 abcd b\r\n" + "x\r\nyz" +
                            record("c", "end\n") + "\x1a" + "0000099 abcd junk\n";
  const run_result got = run_check({"-v"}, plain_environment, batch);
  EXPECT_EQ(got.status, 0) << got.output;
  EXPECT_EQ(got.output,
            "standard input: record 1 at offset 0: 8 bytes, 1 address, first \"a\", checksum "
            "abcd, its sum 1e74\n"
            "standard input: record 2 at offset 23: 4 bytes, 1 address, first \"b\", checksum "
            "abcd, its sum 00c8\n"
            "standard input: record 3 at offset 42: 4 bytes, 1 address, first \"c\", checksum "
            "abcd, its sum 2064\n"
            "standard input: all good: 3 records, 16 bytes of messages, 3 addresses\n"
            "standard input: checksums: none of 3 match: the sender does not fill the field\n");
}

// Catches a cut that is not byte for byte what dovrin had left to save
// from the failed record on: a carriage return kept, a byte after 26
// written, a byte lost or added where the records meet.
TEST(dovrin_check_cut, from_record_n_is_what_dovrin_had_left) {
  const std::string tail = record("bea", "x\r\ny\r\n") + "\x1a" + "after the end\r\n";
  struct cut_case {
    const char* name;
    std::string failing;
  };
  const std::vector<cut_case> cases = {
      {"bad checksum, carriage returns after it", "0000005 abcg dave\r\nhe\rllo" + tail},
      {"a leading dash, lines ended by CR LF", "0000007 abcd dave -f\r\nhe\r\nllo\r\n" + tail},
      {"a message cut short by byte 26", "0000050 abcd dave\nab\x1a" + tail},
      {"a large message cut short", header_for(600000, "dave") + patterned_body(400000, 9)},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = early + c.failing;
    const dovrin_outcome dovrin = run_real_dovrin(input);
    ASSERT_EQ(dovrin.status, 33);
    scratch_dir scratch;
    write_file(scratch / "batch", input);
    const run_result got = run_check({"--from-record", "3", scratch / "batch"});
    EXPECT_EQ(got.status, 1) << got.error_output;  // what it wrote has the fault in it
    EXPECT_NE(got.error_output.find(": fault at record 3, header line at offset "),
              std::string::npos)
        << got.error_output;
    EXPECT_TRUE(bytes_equal(got.output, after_first_line(dovrin.saved)));
  }
}

// Catches a cut that starts at the wrong record, keeps a saved file's
// "Error:" line, or writes anything when record N is not reached.
TEST(dovrin_check_cut, cuts_only_what_is_there) {
  const std::string r1 = record("a", "one\n");
  const std::string r2 = record("b", "two\r\n");
  const std::string r3 = record("c", "three\n");
  const std::string bad = "00x0001 abcd d\nx";
  scratch_dir scratch;
  write_file(scratch / "batch", r1 + r2 + r3);
  write_file(scratch / "saved", "Error: Can't send\n" + r2 + r3);
  write_file(scratch / "faulty", r1 + bad + r2);
  struct cut_case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_output;
    std::string want_in_error;
  };
  const std::vector<cut_case> cases = {
      {"from record 1", {"--from-record", "1", scratch / "batch"}, 0, r1 + translated(r2) + r3, ""},
      {"from record 3", {"--from-record=3", scratch / "batch"}, 0, r3, ""},
      {"from record 2 of a saved file", {"--from-record", "2", scratch / "saved"}, 0, r3, ""},
      {"record 4 of 3",
       {"--from-record", "4", scratch / "batch"},
       1,
       "",
       "record 4 is not there: the batch has 3 records; nothing written"},
      {"a fault before it",
       {"--from-record", "3", scratch / "faulty"},
       1,
       "",
       "record 3 cannot be reached; nothing written"},
      {"a file that is not there",
       {"--from-record", "1", scratch / "none"},
       2,
       "",
       "cannot be opened"},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result got = run_check(c.args);
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_TRUE(bytes_equal(got.output, c.want_output));
    EXPECT_NE(got.error_output.find(c.want_in_error), std::string::npos) << got.error_output;
  }
  run_result piped = run_check({"--from-record", "2"}, plain_environment, r1 + r2 + r3);
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(bytes_equal(piped.output, translated(r2) + r3));
}

// Catches the recovery after 44 "nothing saved" losing or doubling a
// record: the records dovrin delivered are left out, the rest is cut from
// the batch as it came and reaches its mailers byte for byte.
TEST(dovrin_check_cut, recovers_the_batch_after_nothing_was_saved) {
  scratch_dir scratch;
  mail_setup mail(scratch);
  // An rmail that takes nothing for one address: "Can't send" there.
  const std::string script =
      "#!/bin/sh\n"
      "if [ \"$1\" = \"$FAILING\" ]; then exit 0; fi\n"
      "exec " +
      recording_rmail_path() + " \"$@\"\n";
  ::unlink((mail.bin + "/rmail").c_str());
  write_file(mail.bin + "/rmail", script, 0755);
  const std::vector<std::string> bodies = {mail_body(5000, 1), mail_body(8000, 2),
                                           patterned_body(300000, 3), mail_body(100, 4)};
  const std::vector<std::string> to = {"alice", "bob", "carol", "dave"};
  std::string batch;
  for (std::size_t i = 0; i < bodies.size(); ++i) batch += record(to[i], bodies[i]);
  // Windows line ends on the way, as in a job's data file.
  std::string received;
  for (char c : batch) received += c == '\n' ? "\r\n"s : std::string(1, c);
  write_file(scratch / "D.north0012", received);

  // Nowhere to save: the base cannot be entered and the current directory
  // is open to all.
  const std::string open_dir = scratch / "open";
  make_dir(open_dir, 0777);
  run_options first;
  first.env = {{"PATH", mail.bin + ":" + mail.tools},
               {"RMAIL_RECORD_DIR", mail.records},
               {"DOVRIN", scratch / "missing"},
               {"FAILING", "carol"}};
  first.input_path = scratch / "D.north0012";
  first.cwd = open_dir;
  EXPECT_EQ(run_dovrin(first).status, 44);
  collect_leftovers();
  std::vector<rmail_call> delivered;
  for (const rmail_call& call : recorded_calls(mail.records)) {
    if (call.argv[1] != "postmaster") delivered.push_back(call);
  }
  ASSERT_EQ(delivered.size(), 2u);

  const run_result cut = run_check({"--from-record", "3", scratch / "D.north0012"});
  ASSERT_EQ(cut.status, 0) << cut.error_output;
  write_file(scratch / "rest", cut.output);
  run_options again;
  again.env = mail.env();
  again.input_path = scratch / "rest";
  EXPECT_EQ(run_dovrin(again).status, 0);
  collect_leftovers();
  std::vector<rmail_call> all = recorded_calls(mail.records);
  std::vector<std::string> inputs;
  std::vector<std::string> addresses;
  for (const rmail_call& call : all) {
    if (call.argv[1] == "postmaster") continue;
    addresses.push_back(call.argv[1]);
    inputs.push_back(call.input);
  }
  EXPECT_EQ(addresses, to);
  ASSERT_EQ(inputs.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_TRUE(bytes_equal(inputs[i], bodies[i]));
  }
}

std::string local_date(long seconds) {
  time_t t = seconds;
  struct tm local;
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Three saved batches as dovrin leaves them: records not handed over, a
// record whose header line is damaged, and one whose message was cut.
struct saved_spool {
  explicit saved_spool(const scratch_dir& scratch)
      : spool(scratch / "spool"), errors(spool + "/Errors") {
    make_dir(spool, 0700);
    make_dir(errors, 0700);
    write_file(errors + "/Er0k.300", sent, 0600);
    write_file(errors + "/Erak.300", bad, 0600);
    write_file(errors + "/Er0x.1v2", cut, 0600);
    set_modified(errors + "/Er0k.300", 1766000000);
    set_modified(errors + "/Erak.300", 1765000000);
    set_modified(errors + "/Er0x.1v2", 1767000000);
  }
  std::string spool, errors;
  const std::string first = "From: \"Alice A.\" <a@x>\nSubject: one,\n folded\n\nbody one\n";
  const std::string sent =
      "Error: Can't send\n" + record("a x@y", first) + record("b", "Subject: two\n\ntwo\n");
  const std::string bad =
      "Error: Header line corrupted (bad length)\n00x0004 abcd c\nFrom: Carol <c@x>\n"
      "Subject: three\n\nthr\n";
  const std::string cut = "Error: Can't read data\n" +
                          record("d", "From d Tue Mar  5 14:07:09 1996\n\nx\n") +
                          "0000050 abcd e\nab";
};

// Catches a saved batch left out of the list or shown out of order, a
// wrong size, count or reason line, its first record's addresses, From or
// Subject missing or wrong (a folded field, a UUCP "From " line, a record
// whose header line is damaged), anything but a regular file listed, or
// the spool's Errors not found where DOVRIN or the defaults file put it.
TEST(dovrin_check_list, lists_the_saved_batches_oldest_first) {
  scratch_dir scratch;
  const saved_spool s(scratch);
  make_dir(s.errors + "/a directory", 0700);
  ASSERT_EQ(::symlink("/etc/passwd", (s.errors + "/a link").c_str()), 0);
  // Sizes stand right-aligned in a column as wide as the largest.
  ASSERT_EQ(std::to_string(s.sent.size()).size(), 3u);
  ASSERT_EQ(std::to_string(s.bad.size()).size(), 2u);
  ASSERT_EQ(std::to_string(s.cut.size()).size(), 2u);
  const std::string want =
      "Erak.300  " + local_date(1765000000) + "   " + std::to_string(s.bad.size()) +
      " bytes  0 records good, then a fault  Error: Header line corrupted (bad length)\n" +
      "  header line: \"00x0004 abcd c\"\n" + "  From: Carol <c@x>\n" + "  Subject: three\n" +
      "Er0k.300  " + local_date(1766000000) + "  " + std::to_string(s.sent.size()) +
      " bytes  2 records good, no fault  Error: Can't send\n" + "  to: a x@y\n" +
      "  From: \"Alice A.\" <a@x>\n" + "  Subject: one, folded\n" + "Er0x.1v2  " +
      local_date(1767000000) + "   " + std::to_string(s.cut.size()) +
      " bytes  1 record good, then a fault  Error: Can't read data\n" + "  to: d\n" + "  From: d\n";

  const run_result named = run_check({"--list", s.errors});
  EXPECT_EQ(named.status, 1);  // two of them still have a fault
  EXPECT_EQ(named.output, want);

  environment with_dovrin = plain_environment;
  with_dovrin.emplace_back("DOVRIN", s.spool);
  EXPECT_EQ(run_check({"--list"}, with_dovrin).output, want);

  // The test build reads etc/default/dovrin below its current directory.
  make_dir(scratch / "etc", 0755);
  make_dir(scratch / "etc/default", 0755);
  write_file(scratch / "etc/default/dovrin", "# moved\nDOVRIN='" + s.spool + "'\n");
  run_options from_defaults;
  from_defaults.binary = check_testing_path();
  from_defaults.args = {"--list"};
  from_defaults.env = plain_environment;
  from_defaults.cwd = scratch.path();
  EXPECT_EQ(run_dovrin(from_defaults).output, want);

  // Once every batch is mended or gone, the list says all is well.
  ASSERT_EQ(::unlink((s.errors + "/Erak.300").c_str()), 0);
  ASSERT_EQ(::unlink((s.errors + "/Er0x.1v2").c_str()), 0);
  EXPECT_EQ(run_check({"--list", s.errors}).status, 0);
}

// Catches a JSON line that is not what the text list says, a string not
// escaped as JSON wants (a quote, a control byte, a byte that is not
// UTF-8), or a field missing where the batch has nothing to put in it.
TEST(dovrin_check_list, lists_as_json_for_scripts) {
  scratch_dir scratch;
  const saved_spool s(scratch);
  const std::string odd =
      "Error: Can't send\n" + record("\xe9t\xc3\xa9", "Subject: a\x01\xff\n\nx\n");
  write_file(s.errors + "/Er0z.zzz", odd, 0600);
  set_modified(s.errors + "/Er0z.zzz", 1768000000);
  const std::string errors = s.errors;
  const std::string want =
      "{\"name\":\"Erak.300\",\"path\":\"" + errors + "/Erak.300\",\"saved_at\":\"" +
      local_date(1765000000) + "\",\"size\":" + std::to_string(s.bad.size()) +
      ",\"readable\":true,\"reason\":\"Header line corrupted (bad length)\",\"records\":0,"
      "\"fault\":{\"record\":1,\"offset\":42,\"reason\":\"Header line corrupted (bad length)\"},"
      "\"first_record\":{\"header_line\":\"00x0004 abcd c\",\"from\":\"Carol <c@x>\","
      "\"subject\":\"three\"}}\n"
      "{\"name\":\"Er0k.300\",\"path\":\"" +
      errors + "/Er0k.300\",\"saved_at\":\"" + local_date(1766000000) +
      "\",\"size\":" + std::to_string(s.sent.size()) +
      ",\"readable\":true,\"reason\":\"Can't send\",\"records\":2,\"fault\":null,"
      "\"first_record\":{\"addresses\":[\"a\",\"x@y\"],\"from\":\"\\\"Alice A.\\\" <a@x>\","
      "\"subject\":\"one, folded\"}}\n"
      "{\"name\":\"Er0x.1v2\",\"path\":\"" +
      errors + "/Er0x.1v2\",\"saved_at\":\"" + local_date(1767000000) +
      "\",\"size\":" + std::to_string(s.cut.size()) +
      ",\"readable\":true,\"reason\":\"Can't read data\",\"records\":1,"
      "\"fault\":{\"record\":2,\"offset\":" +
      std::to_string(s.cut.size() - 17) +
      ",\"reason\":\"Can't read data\"},"
      "\"first_record\":{\"addresses\":[\"d\"],\"from\":\"d\",\"subject\":null}}\n"
      "{\"name\":\"Er0z.zzz\",\"path\":\"" +
      errors + "/Er0z.zzz\",\"saved_at\":\"" + local_date(1768000000) +
      "\",\"size\":" + std::to_string(odd.size()) +
      ",\"readable\":true,\"reason\":\"Can't send\",\"records\":1,\"fault\":null,"
      "\"first_record\":{\"addresses\":[\"\xc3\xa9t\xc3\xa9\"],\"from\":null,"
      "\"subject\":\"a\\u0001\xc3\xbf\"}}\n";
  const run_result got = run_check({"--list", "--json", s.errors});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.output, want);
}

// Catches the wrong record shown, its header line or offset wrong, a
// field of its message lost or its body shown, a control byte of a
// message let through to the terminal, or a record at fault or out of
// reach shown as if it were sound.
TEST(dovrin_check_show, shows_a_records_header_line_and_header_fields) {
  scratch_dir scratch;
  const saved_spool s(scratch);
  const std::string sent = s.errors + "/Er0k.300";
  const std::string second_at = std::to_string(18 + record("a x@y", s.first).size());
  write_file(scratch / "odd", record("x", "Subject: \x1b[2J\ttab\n\nbody\n"));
  struct show_case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_output;
    std::string want_in_error;
  };
  const std::vector<show_case> cases = {
      {"record 1 by default",
       {"--show", sent},
       0,
       sent + ": record 1 at offset 18: " + header(s.first.size(), "a x@y") +
           "From: \"Alice A.\" <a@x>\nSubject: one,\n folded\n",
       ""},
      {"record 2",
       {"--show", sent, "2"},
       0,
       sent + ": record 2 at offset " + second_at + ": 0000018 abcd b\nSubject: two\n",
       ""},
      {"a control byte escaped, a tab kept",
       {"--show", scratch / "odd"},
       0,
       scratch / "odd" + ": record 1 at offset 0: 0000024 abcd x\nSubject: \\033[2J\ttab\n",
       ""},
      {"a record whose header line is damaged",
       {"--show", s.errors + "/Erak.300"},
       1,
       s.errors + "/Erak.300" +
           ": record 1 at offset 42: 00x0004 abcd c\nFrom: Carol <c@x>\nSubject: three\n",
       ": fault at record 1, header line at offset 42: Header line corrupted (bad length)"},
      {"a record past the last", {"--show", sent, "3"}, 1, "", "record 3 is not there"},
      {"a record past a fault",
       {"--show", s.errors + "/Er0x.1v2", "3"},
       1,
       "",
       "record 3 cannot be reached"},
  };
  for (const show_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result got = run_check(c.args);
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_EQ(got.output, c.want_output);
    EXPECT_NE(got.error_output.find(c.want_in_error), std::string::npos) << got.error_output;
  }
}

// Catches a record written with its neighbours, a carriage return or the
// "Error:" line, a damaged header line written as a record, or a message
// cut short written without a word.
TEST(dovrin_check_cut, writes_one_record_alone) {
  scratch_dir scratch;
  const saved_spool s(scratch);
  const std::string two = record("b", "Subject: two\r\n\r\ntwo\r\n");
  write_file(scratch / "batch", record("a", "one\n") + two + record("c", "three\n"));
  struct record_case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_output;
    std::string want_in_error;
  };
  const std::vector<record_case> cases = {
      {"record 2 of 3", {"--record", "2", scratch / "batch"}, 0, translated(two), ""},
      {"record 1 of a saved batch",
       {"--record", "1", s.errors + "/Er0k.300"},
       0,
       record("a x@y", s.first),
       ""},
      {"a damaged header line",
       {"--record", "1", s.errors + "/Erak.300"},
       1,
       "",
       "has a fault in its header line; nothing written"},
      {"a message cut short",
       {"--record", "2", s.errors + "/Er0x.1v2"},
       1,
       "0000050 abcd e\nab",
       "is cut short: what was written is no whole record"},
      {"past the last", {"--record", "4", scratch / "batch"}, 1, "", "the batch has 3 records"},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result got = run_check(c.args);
    EXPECT_EQ(got.status, c.want_status) << got.error_output;
    EXPECT_TRUE(bytes_equal(got.output, c.want_output));
    EXPECT_NE(got.error_output.find(c.want_in_error), std::string::npos) << got.error_output;
  }
  // What it writes is a batch dovrin delivers whole.
  const run_result one = run_check({"--record", "2", scratch / "batch"});
  const dovrin_outcome dovrin = run_real_dovrin(one.output);
  EXPECT_EQ(dovrin.status, 0);
  ASSERT_EQ(dovrin.deliveries.size(), 1u);
  EXPECT_EQ(dovrin.deliveries[0].argv, (std::vector<std::string>{"rmail", "b"}));
  EXPECT_TRUE(bytes_equal(dovrin.deliveries[0].input, "Subject: two\n\ntwo\n"));
}

// Catches a file the user may not read reported as missing or as some
// other failure, by the check and by the list.
TEST(dovrin_check, says_when_a_file_is_not_readable_by_you) {
  if (::geteuid() == 0) GTEST_SKIP() << "the administrator may read any file";
  scratch_dir scratch;
  const saved_spool s(scratch);
  ASSERT_EQ(::chmod((s.errors + "/Er0k.300").c_str(), 0), 0);
  const run_result checked = run_check({s.errors + "/Er0k.300"});
  EXPECT_EQ(checked.status, 2);
  EXPECT_EQ(checked.error_output,
            "dovrin-check: " + s.errors + "/Er0k.300: cannot be opened: not readable by you\n");
  const run_result listed = run_check({"--list", s.errors});
  EXPECT_EQ(listed.status, 2);
  EXPECT_TRUE(has_line(listed.output, "Er0k.300  " + local_date(1766000000) + "  " +
                                          std::to_string(s.sent.size()) +
                                          " bytes  cannot be opened: not readable by you"))
      << listed.output;
}

// Catches a spool without saved batches reported as a failure, a missing
// spool or directory passed over in silence, or a defaults file guessed at.
TEST(dovrin_check_list, says_when_there_is_nothing_or_no_spool) {
  scratch_dir scratch;
  const std::string spool = scratch / "spool";
  make_dir(spool, 0700);
  struct list_case {
    const char* name;
    std::vector<std::string> args;
    environment env;
    int want_status;
    std::string want_in_error;
  };
  const std::vector<list_case> cases = {
      {"no Errors yet", {"--list"}, {{"DOVRIN", spool}}, 0, ""},
      {"no spool", {"--list"}, {{"DOVRIN", scratch / "none"}}, 2, "is not a directory"},
      {"a directory that is not there", {"--list", scratch / "none"}, {}, 2, "cannot be read"},
      {"DOVRIN empty", {"--list"}, {{"DOVRIN", ""}}, 2, "set, but to nothing"},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result got = run_check(c.args, c.env);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.output, "");
    EXPECT_NE(got.error_output.find(c.want_in_error), std::string::npos) << got.error_output;
  }
  make_dir(scratch / "etc", 0755);
  make_dir(scratch / "etc/default", 0755);
  write_file(scratch / "etc/default/dovrin", "DOVRIN=$HOME/spool\n");
  run_options guessed;
  guessed.binary = check_testing_path();
  guessed.args = {"--list"};
  guessed.cwd = scratch.path();
  const run_result got = run_dovrin(guessed);
  EXPECT_EQ(got.status, 2);
  EXPECT_NE(got.error_output.find("etc/default/dovrin, line 1"), std::string::npos)
      << got.error_output;
}

// Catches a usage error that does anything but say so with status 2, or
// help and version that do not go to standard output with status 0.
TEST(dovrin_check, usage_errors_exit_2_and_help_exits_0) {
  struct usage_case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_output_start;
    std::string want_error;
  };
  const std::string try_help = "Try 'dovrin-check --help'.\n";
  const std::vector<usage_case> cases = {
      {"unknown option",
       {"--frobnicate"},
       2,
       "",
       "dovrin-check: unknown option --frobnicate\n" + try_help},
      {"record 0",
       {"--from-record", "0", "x"},
       2,
       "",
       "dovrin-check: --from-record wants a record number from 1 on, not \"0\"\n" + try_help},
      {"two modes",
       {"--list", "--requeue", "x"},
       2,
       "",
       "dovrin-check: --from-record, --record, --show, --list and --requeue go one at a time\n" +
           try_help},
      {"requeue nothing",
       {"--requeue"},
       2,
       "",
       "dovrin-check: --requeue wants a file, or --all\n" + try_help},
      {"force alone",
       {"--force", "x"},
       2,
       "",
       "dovrin-check: --force, --all and --wrapper go with --requeue only\n" + try_help},
      {"help", {"--help"}, 0, "Usage: dovrin-check [-v] [FILE...]\n", ""},
      {"version", {"--version"}, 0, "dovrin-check 1.2.0\n", ""},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result got = run_check(c.args);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.output.substr(0, c.want_output_start.size()), c.want_output_start);
    if (c.want_output_start.empty()) {
      EXPECT_EQ(got.output, "");
    }
    EXPECT_EQ(got.error_output, c.want_error);
  }
  const run_result missing = run_check({"/nonexistent/batch"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.error_output,
            "dovrin-check: /nonexistent/batch: cannot be opened: there is no such file\n");
}

// Catches memory that grows with the batch: a batch of 120 MB, its
// messages of nearly 10 MB each, checked, cut and searched again after a
// fault, from a file and from standard input, under an address-space limit
// of 24 MiB.
TEST(dovrin_check, memory_stays_flat_in_the_size_of_the_batch) {
  if (memory_is_checked()) GTEST_SKIP() << "a memory checker reserves address space of its own";
  scratch_dir scratch;
  const std::string body = mail_body(9999990, 7);
  {
    std::string big;
    big.reserve(12 * (body.size() + 40));
    for (int i = 0; i < 12; ++i) big += header_for(body.size(), "user" + std::to_string(i)) + body;
    // The last record says 5 more than it has: a search to the end.
    big.replace(big.rfind(header_for(body.size(), "user11")), 7, "9999995");
    write_file(scratch / "big", big);
  }
  const std::string want_hint =
      "the batch ends inside record 12, 5 bytes short: only the sender has the rest; nothing can "
      "be mended here";
  struct flat_case {
    const char* name;
    std::vector<std::string> args;
    bool piped;
    std::string want_line;
  };
  const std::vector<flat_case> cases = {
      {"checked", {scratch / "big"}, false, scratch / "big" + ": " + want_hint},
      {"checked from standard input", {}, true, "standard input: " + want_hint},
      {"cut", {"--from-record", "13", scratch / "big"}, false, ""},
  };
  for (const flat_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options run;
    run.binary = check_path();
    run.args = c.args;
    run.env = plain_environment;
    if (c.piped) run.input_path = scratch / "big";
    run.address_space_limit = 24ul << 20;
    const run_result got = run_dovrin(run);
    EXPECT_EQ(got.status, 1) << got.error_output;
    EXPECT_EQ(got.signal, 0);
    if (!c.want_line.empty()) {
      EXPECT_TRUE(has_line(got.output, c.want_line)) << got.output;
    }
  }
}

}  // namespace
}  // namespace dovrin::test

// Whole runs of the entry routine over the in-memory platform: batches
// delivered record by record, and every way a record fails, each after a
// good record that must have been delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;

const std::string pause_messages = pacing_lines();

class dovrin_main_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    install_rmail();
    world().environment.emplace_back("TMP", "/tmp");
  }

  std::vector<const fake::child_record*> deliveries() {
    std::vector<const fake::child_record*> found;
    for (const fake::child_record& c : world().children) {
      if (c.argv.size() != 2 || c.argv[1] != "postmaster") found.push_back(&c);
    }
    return found;
  }

  const fake::child_record* postmaster() {
    for (const fake::child_record& c : world().children) {
      if (c.argv == std::vector<std::string>{"rmail", "postmaster"}) return &c;
    }
    return nullptr;
  }
};

// Catches a record delivered with the wrong argv or bytes, a CR counted, a
// byte after 26 read, or the longest valid header line refused.
TEST_F(dovrin_main_test, a_batch_is_delivered_record_by_record) {
  std::string many;
  std::vector<std::string> many_argv{"rmail"};
  for (int i = 1; i <= 96; ++i) {
    many.append("u").append(std::to_string(i)).append(i % 2 ? " " : "\t");
    many_argv.push_back(std::string("u").append(std::to_string(i)));
  }
  // The longest valid header line: 4094 bytes with its line feed. Spelled
  // out, not taken from the code's constant, so a wrong limit fails here.
  const std::string long_address(longest_header_line - 1 - 13, 'a');
  ASSERT_EQ(header(5, long_address).size(), longest_header_line);
  world().input = record("alice bob", "hello\nworld\n") + "0000006 abCD carol\r\n" +
                  "two\r\nl\rs" +                         // CRLF header, CRs not counted
                  record("dave", "") +                    // empty body, next header right after
                  record(many, "x") +                     // 96 addresses
                  record(" \t ", "nobody\n") +            // separators only
                  record(long_address, "long\n") +        // the longest header line
                  record("\x80\xff@host", "\0\n\xfe"s) +  // high bytes and NUL in the body
                  "\x1a"
                  "0000001 0000 never\nx";  // byte 26 ends the batch
  world().random_chunk_seed = 42;
  world().random_chunk_max = 5;
  EXPECT_EQ(run_dovrin(), 0);

  std::vector<const fake::child_record*> got = deliveries();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]->argv, (std::vector<std::string>{"rmail", "alice", "bob"}));
  EXPECT_EQ(got[0]->received, "hello\nworld\n");
  EXPECT_EQ(got[1]->argv, (std::vector<std::string>{"rmail", "carol"}));
  EXPECT_EQ(got[1]->received, "two\nls");
  EXPECT_EQ(got[2]->argv, (std::vector<std::string>{"rmail", "dave"}));
  EXPECT_EQ(got[2]->received, "");
  EXPECT_EQ(got[3]->argv, many_argv);
  EXPECT_EQ(got[3]->received, "x");
  EXPECT_EQ(got[4]->argv, (std::vector<std::string>{"rmail"}));
  EXPECT_EQ(got[4]->received, "nobody\n");
  EXPECT_EQ(got[5]->argv, (std::vector<std::string>{"rmail", long_address}));
  EXPECT_EQ(got[5]->received, "long\n");
  EXPECT_EQ(got[6]->argv, (std::vector<std::string>{"rmail", "\x80\xff@host"}));
  EXPECT_EQ(got[6]->received, "\0\n\xfe"s);

  std::string want_error_output;
  for (int i = 0; i < 7; ++i) want_error_output += pause_messages;
  EXPECT_EQ(world().standard_error, want_error_output);
  EXPECT_EQ(world().created_files, std::vector<std::string>{});
  EXPECT_FALSE(world().exit_status.has_value()) << "a clean run returns from main";
  for (const fake::child_record* c : got) EXPECT_TRUE(c->input_complete);
  expect_clean_end();
}

// Catches a mailer started, or a word said, for a batch with no record.
TEST_F(dovrin_main_test, quiet_ends) {
  struct quiet_case {
    const char* name;
    std::string input;
  };
  const std::vector<quiet_case> cases = {
      {"empty input", ""},
      {"byte 26 first",
       "\x1a"
       "0000001 0000 a\nx"},
      {"CRs only", "\r\r\r"},
  };
  for (const quiet_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    world().input = c.input;
    EXPECT_EQ(run_dovrin(), 0);
    EXPECT_EQ(world().standard_error, "");
    EXPECT_TRUE(world().children.empty());
  }
}

// Catches a word on the command line that stops the run or goes unreported.
TEST_F(dovrin_main_test, words_on_the_command_line_are_reported_and_ignored) {
  world().input = record("alice", "hi");
  EXPECT_EQ(run_dovrin({"-x", "more"}), 0);
  EXPECT_EQ(world().standard_error,
            "Wrong arg: -x\n\nUsage: dovrin < batchfile\n" + pause_messages);
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0]->received, "hi");
}

struct failure_case {
  const char* name;
  std::string failing;  // raw input from the failed record's header line on
  std::function<void(fake::world&)> arrange;
  std::string want_reason;
  std::string want_saved;  // the file after its first line
  int want_status;
  std::string want_error_output;                    // after the good record's pause
  std::size_t want_deliveries;                      // children started for records
  std::size_t want_file_limit = std::string::npos;  // the disk holds no more
};

// Catches a failure with the wrong reason or status, a good record before
// it not delivered, or a byte of the rest not saved.
TEST_F(dovrin_main_test, every_failure_after_a_good_record) {
  const auto nothing = [](fake::world&) {};
  const std::string good = record("alice", "first\n");
  const std::string overlong(longest_header_line, 'L');
  // The first line too long: a sound header but for its length, one byte
  // past the longest with its line feed.
  const std::string too_long = header(1, std::string(longest_header_line - 13, 'a')) + "x";
  const std::size_t cut = longest_header_line;  // what the line read stores of it
  const std::string big_body(10000, 'b');
  std::string ninety_seven;
  for (int i = 0; i < 97; ++i) ninety_seven += "a ";
  const std::vector<failure_case> cases = {
      {"bad length: an empty line", "\nrest", nothing, "Header line corrupted (bad length)",
       "\nrest", 33, "", 1},
      {"no space after length", "0000001\t0000 a\nx", nothing,
       "Header line corrupted (no space after length)", "0000001\t0000 a\nx", 33, "", 1},
      {"bad checksum field", "0000001 00G0 a\nx", nothing,
       "Header line corrupted (bad checksum field)", "0000001 00G0 a\nx", 33, "", 1},
      {"no space after checksum", "0000001 0000\ta\nx", nothing,
       "Header line corrupted (no space after checksum)", "0000001 0000\ta\nx", 33, "", 1},
      {"no dest address", "0000001 0000 \r\nx", nothing, "Header line corrupted (no dest address)",
       "0000001 0000 \nx", 33, "", 1},
      {"too many args", header(1, ninety_seven) + "x", nothing,
       "Header line corrupted (Too many args)", header(1, ninety_seven) + "x", 33, "", 1},
      {"bad dest address", "0000001 0000 bob -odq\nx", nothing,
       "Header line corrupted (bad dest address)", "0000001 0000 bob -odq\nx", 33, "", 1},
      {"missing newline at the end", "0000001 0000 a", nothing,
       "Header line corrupted (missing newline)", "0000001 0000 a\n", 33, "", 1},
      {"line of 4095 bytes", overlong + "\nnext", nothing,
       "Header line corrupted (missing newline)", overlong + "\n\nnext", 33, "", 1},
      {"sound header one byte too long", too_long, nothing,
       "Header line corrupted (missing newline)",
       too_long.substr(0, cut) + "\n" + too_long.substr(cut), 33, "", 1},
      {"NUL inside the line", "0000001 0000 a\0b\nx"s, nothing,
       "Header line corrupted (missing newline)", "0000001 0000 a\0b\nx"s, 33, "", 1},
      {"body shorter than announced", "0000010 0000 a\nshort", nothing, "Can't read data",
       "0000010 0000 a\nshort", 33, "", 1},
      {"body one byte short", "0000006 0000 a\nshort", nothing, "Can't read data",
       "0000006 0000 a\nshort", 33, "", 1},
      {"byte 26 inside a body", "0000010 0000 a\nsh\x1aort", nothing, "Can't read data",
       "0000010 0000 a\nsh", 33, "", 1},
      {"read error inside a body", "0000010 0000 a\nshort but more",
       [](fake::world& w) { w.input_fails_after = w.input.size() - 9; }, "Can't read data",
       "0000010 0000 a\nshort", 44, "", 1},
      {"read error inside a header line", "0000010 0000 alice\n",
       [](fake::world& w) { w.input_fails_after = w.input.size() - 9; }, "Can't read data",
       "0000010 00\n", 44, "", 1},
      {"read error at a record boundary", "",
       [](fake::world& w) { w.input_fails_after = w.input.size(); }, "Can't read data", "\n", 44,
       "", 1},
      {"rmail stops reading a large body",
       header(big_body.size(), "bob") + big_body + "0000000 0000 c\n",
       [](fake::world& w) {
         w.behaviours = {{}, {10}};
       },
       "Can't send", header(big_body.size(), "bob") + big_body + "0000000 0000 c\n", 33,
       pause_messages, 2},
      {"the pipe to rmail fails partway through a body", "0000010 0000 bob\n0123456789",
       [](fake::world& w) {
         w.behaviours = {{}, pipe_failing_after(4)};
       },
       "Can't send", "0000010 0000 bob\n0123456789", 33, pause_messages, 2},
      {"rmail cannot be started for the second record", "0000002 0000 bob\nhi",
       [](fake::world& w) { w.start_fails_at = {1}; }, "Can't send", "0000002 0000 bob\nhi", 33,
       "Can't mail!\n", 1},
      {"disk full while saving", std::string("\n").append(100, 'r'),
       [](fake::world& w) { w.disk_space = 60; }, "Header line corrupted (bad length)",
       std::string("\n").append(100, 'r'), 44, "", 1, 60},
      {"postmaster cannot be mailed", "\nrest", [](fake::world& w) { w.start_fails_at = {1}; },
       "Header line corrupted (bad length)", "\nrest", 44, "Can't mail to postmaster!\n", 1},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().environment.emplace_back("TMP", "/tmp");
    world().input = good + c.failing;
    world().chunk_sizes = {7};
    c.arrange(world());
    EXPECT_EQ(run_dovrin(), c.want_status);

    std::vector<const fake::child_record*> got = deliveries();
    ASSERT_EQ(got.size(), c.want_deliveries);
    EXPECT_EQ(got[0]->argv, (std::vector<std::string>{"rmail", "alice"}));
    EXPECT_EQ(got[0]->received, "first\n");
    EXPECT_EQ(world().standard_error, pause_messages + c.want_error_output);

    std::map<std::string, std::string> saved = fake::files_in("/tmp/Errors");
    ASSERT_EQ(saved.size(), 1u);
    const std::string first_line = "Error: " + c.want_reason + "\n";
    EXPECT_TRUE(bytes_equal(saved.begin()->second,
                            (first_line + c.want_saved).substr(0, c.want_file_limit)));
    const fake::child_record* told = postmaster();
    if (c.want_error_output == "Can't mail to postmaster!\n") {
      EXPECT_EQ(told, nullptr);
    } else {
      ASSERT_NE(told, nullptr);
      EXPECT_NE(told->received.find("ERROR: " + c.want_reason + ".\nBatch saved in " +
                                    saved.begin()->first + "\n\n"),
                std::string::npos)
          << told->received;
      EXPECT_EQ(told->directory, "/tmp/Errors");
      EXPECT_EQ(told->received.find("There was error writing") != std::string::npos,
                c.want_file_limit != std::string::npos)
          << told->received;
    }
    expect_clean_end();
  }
}

// Catches a record held past its pause left out when a later record fails
// (its mailer could still fail), a pause before postmaster's mailer, or a
// wait for postmaster's mailer counted among the records'.
TEST_F(dovrin_main_test, outstanding_mailers_are_settled_then_postmaster_told_without_a_pause) {
  std::string batch;
  for (int i = 0; i < 12; ++i)
    batch += record("user" + std::to_string(i), "body " + std::to_string(i));
  world().input = batch + "garbage\n";
  // Nine outlive their pauses: three of them are collected by the waits
  // from the tenth on, the other six when the garbage fails.
  fake::child_behaviour late;
  late.never_ends = true;
  late.ends_when_waited = true;
  world().behaviours.assign(9, late);
  EXPECT_EQ(run_dovrin(), 33);
  EXPECT_EQ(world().waits.size(), 3u + 9u);
  const std::vector<std::string>& events = world().events;
  const std::size_t kept =
      std::find_if(events.begin(), events.end(),
                   [](const std::string& e) { return e.rfind("keep ", 0) == 0; }) -
      events.begin();
  ASSERT_LT(kept, events.size());
  for (std::size_t i = kept; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].rfind("sleep", 0) != 0 && events[i] != "wait" &&
                events[i].rfind("idle", 0) != 0)
        << events[i];
  }
  ASSERT_NE(postmaster(), nullptr);
  EXPECT_EQ(postmaster()->received.substr(0, 10), "From uucp ");
  EXPECT_EQ(deliveries().size(), 12u);
  std::map<std::string, std::string> saved = fake::files_in("/tmp/Errors");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.begin()->second, "Error: Header line corrupted (bad length)\ngarbage\n");
  EXPECT_EQ(world().log.back().text.rfind("batch failed: Header line corrupted (bad length); "
                                          "12 records delivered before it; status 33;",
                                          0),
            0u)
      << world().log.back().text;
}

struct late_case {
  const char* name;
  std::vector<std::string> bodies;             // one record each, to r1, r2, ...
  std::string after;                           // raw input after them
  std::vector<platform::child_end> late_ends;  // by record; exited 0 for those not given
  std::vector<std::size_t> ends_in_its_pause;  // records whose mailers end by the look
  int want_status;
  std::vector<std::size_t> want_saved_records;  // in the file, in order, after its first line
  std::string want_reason;
  std::string want_saved_after;  // what follows them in the file
  std::size_t want_before;       // records the log says were delivered before it
};

// Catches a mailer that fails after its pause taken as having its message
// (status 0, the message gone), a second late failure lost, a record that
// ended well saved again, records saved out of the batch's order, a mailer
// still running at the end of the batch not waited for, or the log
// counting records past the first one not handed over.
TEST_F(dovrin_main_test, a_record_is_kept_until_its_mailer_has_ended_well) {
  using kind = platform::child_end::kind;
  const platform::child_end ok{kind::exited, 0};
  const platform::child_end failing{kind::exited, 75};
  const platform::child_end dumped{kind::signalled, 6};
  const std::vector<late_case> cases = {
      {"every mailer ends well after its pause", {"a", "b", "c"}, "", {}, {}, 0, {}, "", "", 3},
      {"one fails after its pause, the batch goes on",
       {"a", "b", "c"},
       "",
       {ok, failing},
       {},
       33,
       {2},
       "Can't send",
       "",
       1},
      {"two fail after their pauses",
       {"a", "b", "c", "d"},
       "",
       {ok, failing, ok, dumped},
       {},
       33,
       {2, 4},
       "Can't send",
       "",
       1},
      {"the last one fails at the end of the batch",
       {"a", "b"},
       "",
       {ok, failing},
       {},
       33,
       {2},
       "Can't send",
       "",
       1},
      {"a late failure before a header fault",
       {"a", "b"},
       "garbage\nrest",
       {failing},
       {},
       33,
       {1},
       "Can't send",
       "garbage\nrest",
       0},
      {"a held record that ended well before a header fault",
       {"a", "b"},
       "garbage\nrest",
       {},
       {},
       33,
       {},
       "Header line corrupted (bad length)",
       "garbage\nrest",
       2},
      {"one ended well by its look, the one before it fails late",
       {"a", "b", "c"},
       "",
       {failing},
       {2},
       33,
       {1},
       "Can't send",
       "",
       0},
  };
  for (const late_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().environment.emplace_back("TMP", "/tmp");
    std::vector<std::string> records;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      records.push_back(record(std::string("r").append(std::to_string(i + 1)), c.bodies[i] + "\n"));
      world().input += records.back();
      fake::child_behaviour b;
      if (std::find(c.ends_in_its_pause.begin(), c.ends_in_its_pause.end(), i + 1) ==
          c.ends_in_its_pause.end()) {
        b.never_ends = true;
        b.ends_when_waited = true;
      }
      if (i < c.late_ends.size()) b.end = c.late_ends[i];
      world().behaviours.push_back(b);
    }
    world().input += c.after;
    EXPECT_EQ(run_dovrin(), c.want_status);
    EXPECT_EQ(deliveries().size(), c.bodies.size());
    std::map<std::string, std::string> saved = fake::files_in("/tmp/Errors");
    if (c.want_status == 0) {
      EXPECT_TRUE(saved.empty());
      EXPECT_EQ(postmaster(), nullptr);
      EXPECT_EQ(world().log.back().text, "batch delivered: 3 records, 6 bytes");
    } else {
      ASSERT_EQ(saved.size(), 1u);
      std::string want = "Error: " + c.want_reason + "\n";
      for (std::size_t n : c.want_saved_records) want += records[n - 1];
      want += c.want_saved_after;
      EXPECT_EQ(saved.begin()->second, want);
      ASSERT_NE(postmaster(), nullptr);
      EXPECT_NE(postmaster()->received.find("ERROR: " + c.want_reason + ".\n"), std::string::npos);
      const std::string before = std::to_string(c.want_before) +
                                 (c.want_before == 1 ? " record" : " records") +
                                 " delivered before it; status 33;";
      EXPECT_NE(world().log.back().text.find(before), std::string::npos) << world().log.back().text;
    }
    for (const fake::child_record* child : deliveries()) EXPECT_TRUE(child->collected);
    expect_clean_end();
  }
}

// Catches the rest of the batch lost when a mailer cannot be started:
// nothing of standard input may be touched by the start, so every byte
// after the failed record's header line is in the file.
TEST_F(dovrin_main_test, a_failed_start_leaves_the_batch_where_it_was) {
  std::string rest;
  for (int i = 0; rest.size() < 500000; ++i) {
    std::string body(997 + i % 50, static_cast<char>('a' + i % 26));
    body[i % body.size()] = '\n';
    rest += record("user" + std::to_string(i), body);
  }
  const std::string failing = record("bob", "the record whose mailer cannot start\n");
  world().input = record("alice", "first\n") + failing + rest;
  world().chunk_sizes = {4093, 65536, 17};
  world().start_fails_at = {1};
  EXPECT_EQ(run_dovrin(), 33);

  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0]->received, "first\n");
  EXPECT_EQ(world().standard_error, pause_messages + "Can't mail!\n");
  std::map<std::string, std::string> saved = fake::files_in("/tmp/Errors");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(bytes_equal(saved.begin()->second, "Error: Can't send\n" + failing + rest));
  EXPECT_EQ(world().input_delivered, world().input.size());
  ASSERT_NE(postmaster(), nullptr);
  EXPECT_NE(postmaster()->received.find("ERROR: Can't send.\n"), std::string::npos);
  expect_clean_end();
}

// Catches a mailer left to deliver the part of a body that went in before
// a write error (it would see its input end and take the part as whole), a
// kill that spares it until after the close, or a kill of mailers that had
// their bodies whole; the record must still be saved whole.
TEST_F(dovrin_main_test, a_write_error_kills_the_mailer_and_saves_its_record_whole) {
  const std::string big(20000, 'b');
  const std::string failing = record("bob", big);
  const std::string rest = record("carol", "three\n");
  world().input = record("alice", "one\n") + failing + rest;
  world().behaviours = {{}, pipe_failing_after(7000)};
  EXPECT_EQ(run_dovrin(), 33);

  std::vector<const fake::child_record*> got = deliveries();
  ASSERT_EQ(got.size(), 2u) << "a mailer was started after the failed record";
  EXPECT_FALSE(got[0]->killed);
  EXPECT_TRUE(got[0]->saw_end_of_input);
  EXPECT_EQ(got[0]->received, "one\n");
  EXPECT_TRUE(got[1]->killed) << "the mailer with part of a body was left to deliver it";
  EXPECT_FALSE(got[1]->saw_end_of_input) << "the mailer took part of a body as whole";
  EXPECT_TRUE(bytes_equal(got[1]->received, big.substr(0, 7000)));
  EXPECT_LT(fake::event_position("kill child 1"), fake::event_position("close pipe 1"));

  std::map<std::string, std::string> saved = fake::files_in("/tmp/Errors");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(bytes_equal(saved.begin()->second, "Error: Can't send\n" + failing + rest));
  const fake::child_record* told = postmaster();
  ASSERT_NE(told, nullptr);
  EXPECT_FALSE(told->killed);
  EXPECT_NE(told->received.find("ERROR: Can't send.\n"), std::string::npos);
  EXPECT_EQ(world().standard_error, pause_messages + pause_messages);
  ASSERT_FALSE(world().log.empty());
  EXPECT_EQ(world().log.back().text.rfind("batch failed: Can't send; 1 record delivered before it; "
                                          "status 33; ",
                                          0),
            0u)
      << world().log.back().text;
  expect_clean_end();
}

// Catches an end request that kills a mailer taking its body (one we cannot
// kill, or a pipeline's stage beyond the kill, would deliver the part it
// has), kills mailers that had theirs whole, ends the run before the body
// is written on, or lets the run go on to pace, save, tell postmaster or
// start another mailer.
TEST_F(dovrin_main_test, an_end_request_writes_the_body_on_and_kills_nothing) {
  const std::string big(50000, 'b');
  for (bool unkillable : {false, true}) {
    SCOPED_TRACE(unkillable ? "a mailer we cannot kill" : "a mailer we could kill");
    fresh();
    install_rmail();
    world().input = record("alice", "one\n") + record("bob", "two\n") + record("carol", big) +
                    record("dave", "never\n");
    // Still running when the request comes.
    world().behaviours.assign(3, fake::child_behaviour{fake::unlimited, true});
    world().behaviours[2].unkillable = unkillable;
    // Right after the third mailer starts, before its body goes in.
    world().on_start = [](const fake::child_record& child) {
      if (child.argv.at(1) == "carol") fake::request_end();
    };
    EXPECT_EQ(run_dovrin(), fake::end_request_status);
    ASSERT_TRUE(world().end_request_held);
    ASSERT_EQ(world().children.size(), 3u) << "nothing is started after the request";
    for (const fake::child_record& child : world().children) {
      EXPECT_FALSE(child.killed);
      EXPECT_TRUE(child.input_complete);
    }
    const fake::child_record& carol = world().children[2];
    EXPECT_TRUE(bytes_equal(carol.received, big));
    EXPECT_TRUE(carol.saw_end_of_input);
    EXPECT_EQ(world().created_files, std::vector<std::string>{});
    EXPECT_EQ(world().sleeps.size(), 2u * 5u) << "the body's record was paced";
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{});
    // The two before are still running: the run cannot say they were
    // handed over, so the batch must be fed again from the first.
    ASSERT_FALSE(world().log.empty());
    EXPECT_EQ(world().log.back().text,
              "batch ended by end request; 0 records delivered before it; the rest begins with "
              "record 1 at offset 0");
  }
}

}  // namespace
}  // namespace dovrin::test

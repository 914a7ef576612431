// dovrin-batch --flush as a whole, through a stand-in uux that records
// what it was given: the batches against the queue, a uux that fails, two
// flushes at once, what a flush that died left behind, and the round trip
// through the real dovrin to a recording rmail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "batch_support.h"

namespace dovrin::test {
namespace {

std::string message_of(std::size_t size, unsigned seed) {
  std::string m = "From sender" + std::to_string(seed) + " Mon Jan  1 10:00:00 2024\r\n";
  m += "Subject: message " + std::to_string(seed) + "\r\n\r\n";
  while (m.size() < size) m += "line of message " + std::to_string(seed) + "\r\n";
  return m;
}

std::string concatenated(const std::vector<queued_file>& files) {
  std::string all;
  for (const queued_file& f : files) all += f.bytes;
  return all;
}

std::string sent(const std::vector<uux_call>& calls) {
  std::string all;
  for (const uux_call& c : calls) all += c.input;
  return all;
}

// Catches batches that reorder, drop, double or cut records, pass the
// size limit with more than one record, hold back a record larger than
// the limit, leave sent records queued, or call uux with other words
// than -r -p [-g G] NEIGHBOUR!dovrin.
TEST(dovrin_batch_flush, batches_are_the_queued_records_in_order_within_the_limit) {
  struct limit_case {
    const char* name;
    std::vector<std::string> options;
    std::size_t limit;
    std::vector<std::string> want_args;
  };
  const std::vector<limit_case> cases = {
      {"the default 1 MiB, no grade", {}, std::size_t{1} << 20, {"-r", "-p", "hub!dovrin"}},
      {"5000 bytes and a grade",
       {"--max-size", "5000", "--grade", "C"},
       5000,
       {"-r", "-p", "-g", "C", "hub!dovrin"}},
      {"1 byte: a record per batch", {"--max-size=1"}, 1, {"-r", "-p", "hub!dovrin"}},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    queue_setup setup(scratch);
    for (unsigned i = 0; i < 40; ++i) {
      const std::size_t size = i % 7 == 3 ? 12000 : 300 + 150 * (i % 5);
      ASSERT_EQ(
          setup.queue("hub", {std::string("r") + std::to_string(i)}, message_of(size, i)).status,
          0);
    }
    ASSERT_EQ(setup.queue("hub", {"big"}, message_of(1'200'000, 99)).status, 0);
    const std::vector<queued_file> queued = queued_in(setup.queue_dir("hub"));
    std::vector<std::string> args = {"--flush"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const run_result got = setup.run(args);
    EXPECT_EQ(got.status, 0) << got.error_output;
    const std::vector<uux_call> calls = uux_calls(setup);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(bytes_equal(sent(calls), concatenated(queued)));
    for (const uux_call& call : calls) {
      EXPECT_EQ(call.args, c.want_args);
      bool whole = false;
      const std::vector<parsed_record> records = parse_batch(call.input, whole);
      EXPECT_TRUE(whole);
      if (records.size() > 1) {
        EXPECT_LE(call.input.size(), c.limit);
      }
    }
    if (c.limit == 1) {
      EXPECT_EQ(calls.size(), queued.size());
    }
    EXPECT_TRUE(queued_in(setup.queue_dir("hub")).empty());
    EXPECT_TRUE(list_dir(setup.queue_dir("hub") + "/sending").empty());
  }
}

// Catches records removed although uux did not take them, a failure that
// exits 0 or says nothing, or records that the next flush does not send
// (or sends out of order).
TEST(dovrin_batch_flush, a_failed_uux_keeps_the_records_for_the_next_flush) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  for (unsigned i = 0; i < 5; ++i) {
    ASSERT_EQ(setup.queue("hub", {std::string("r") + std::to_string(i)}, message_of(400, i)).status,
              0);
  }
  const std::vector<queued_file> queued = queued_in(setup.queue_dir("hub"));
  for (const std::string status : {"1", "75"}) {
    SCOPED_TRACE("uux ends with " + status);
    const run_result failed = setup.run({"--flush"}, "", {{"UUX_STATUS", status}});
    EXPECT_EQ(failed.status, 75) << failed.error_output;
    EXPECT_NE(failed.error_output.find("uux ended with status " + status), std::string::npos)
        << failed.error_output;
    EXPECT_NE(failed.error_output.find("back in the queue"), std::string::npos);
    const std::vector<queued_file> kept = queued_in(setup.queue_dir("hub"));
    ASSERT_EQ(kept.size(), queued.size());
    EXPECT_TRUE(bytes_equal(concatenated(kept), concatenated(queued)));
  }
  for (const std::string& name : list_dir(setup.uux_records)) {
    ASSERT_EQ(std::system(("rm -rf '" + setup.uux_records + "/" + name + "'").c_str()), 0);
  }
  const run_result later = setup.run({"--flush"});
  EXPECT_EQ(later.status, 0) << later.error_output;
  EXPECT_TRUE(bytes_equal(sent(uux_calls(setup)), concatenated(queued)));
  EXPECT_TRUE(queued_in(setup.queue_dir("hub")).empty());
}

// Catches two flushes that both send a record, or between them leave one
// unsent.
TEST(dovrin_batch_flush, two_flushes_at_once_send_each_record_once) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  for (unsigned i = 0; i < 60; ++i) {
    ASSERT_EQ(
        setup.queue("hub", {std::string("r") + std::to_string(i)}, message_of(2000, i)).status, 0);
  }
  const std::vector<queued_file> queued = queued_in(setup.queue_dir("hub"));
  run_options flush;
  flush.binary = batch_path();
  flush.args = {"--flush", "--max-size", "10000"};
  flush.env = setup.env({{"UUX_DELAY", "0.05"}});
  dovrin_run first(flush);
  dovrin_run second(flush);
  const run_result a = first.wait();
  const run_result b = second.wait();
  EXPECT_EQ(a.status, 0) << a.error_output;
  EXPECT_EQ(b.status, 0) << b.error_output;
  std::map<std::string, int> times_sent;
  for (const uux_call& call : uux_calls(setup)) {
    bool whole = false;
    for (const parsed_record& r : parse_batch(call.input, whole)) ++times_sent[r.addresses[0]];
    EXPECT_TRUE(whole);
  }
  ASSERT_EQ(times_sent.size(), queued.size());
  for (const auto& [address, times] : times_sent) EXPECT_EQ(times, 1) << address;
}

// Catches a flush that leaves the records a dead flush had claimed in its
// sending area (they would never go), sends them after later ones, or
// removes a record file another run is still writing.
TEST(dovrin_batch_flush, what_a_dead_run_left_is_taken_up) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_EQ(setup.queue("hub", {std::string("r") + std::to_string(i)}, message_of(500, i)).status,
              0);
  }
  const std::vector<queued_file> queued = queued_in(setup.queue_dir("hub"));
  const std::string dir = setup.queue_dir("hub");
  // A flush that died had claimed the first two.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::rename((dir + "/" + queued[i].name).c_str(),
                       (dir + "/sending/" + queued[i].name).c_str()),
              0);
  }
  // A queueing that died left its file; another still writes its own.
  write_file(dir + "/tmp/4242.0.0", "0000010 0000 x\npartial", 0600);
  write_file(dir + "/tmp/4343.0.0", "0000010 0000 y\nbeing wri", 0600);
  const int writer = ::open((dir + "/tmp/4343.0.0").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  const run_result got = setup.run({"--flush"});
  ::close(writer);
  EXPECT_EQ(got.status, 0) << got.error_output;
  EXPECT_TRUE(bytes_equal(sent(uux_calls(setup)), concatenated(queued)));
  EXPECT_EQ(list_dir(dir + "/tmp"), std::vector<std::string>{"4343.0.0"});
  EXPECT_TRUE(list_dir(dir + "/sending").empty());
}

// Catches a flush of one neighbour that sends another's records, or a
// flush of all that leaves a neighbour out.
TEST(dovrin_batch_flush, a_named_neighbour_alone_or_every_one) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  for (const std::string n : {"alpha", "beta", "gamma"}) {
    ASSERT_EQ(setup.queue(n, {"to-" + n}, message_of(300, 1)).status, 0);
  }
  EXPECT_EQ(setup.run({"--flush", "beta"}).status, 0);
  std::vector<uux_call> calls = uux_calls(setup);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.back(), "beta!dovrin");
  EXPECT_EQ(queued_in(setup.queue_dir("alpha")).size(), 1u);
  EXPECT_EQ(setup.run({"--flush"}).status, 0);
  calls = uux_calls(setup);
  std::vector<std::string> to;
  for (const uux_call& c : calls) to.push_back(c.args.back());
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"alpha!dovrin", "beta!dovrin", "gamma!dovrin"}));
}

// Catches a message that does not arrive through the real dovrin byte for
// byte less its carriage returns, to exactly its addresses, over a batch
// that dovrin-batch put together: records split by address count, CRs,
// bytes of every value, a NUL, an empty message.
TEST(dovrin_batch_flush, every_message_arrives_through_the_real_dovrin) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  struct sent_message {
    std::vector<std::string> addresses;
    std::string text;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back(std::string("m").append(std::to_string(i)));
  const std::vector<sent_message> messages = {
      {{"alice", "bob"}, "From x Mon\r\nSubject: a\r\n\r\nhello\r\n"},
      {many, "From y Tue\n\nto a hundred\n"},
      {{"carol"}, "From z Wed\n\n" + patterned_body(150000, 5)},
      {{"dave"}, std::string("From w Thu\n\nnul\0inside\n", 24)},
      {{"erin"}, ""},
  };
  for (const sent_message& m : messages) {
    ASSERT_EQ(setup.queue("hub", m.addresses, m.text).status, 0);
  }
  ASSERT_EQ(setup.run({"--flush", "--max-size", "100000"}).status, 0);
  mail_setup mail(scratch);
  std::vector<rmail_call> delivered;
  for (const uux_call& call : uux_calls(setup)) {
    const run_result got = run_dovrin(mail.options(call.input));
    EXPECT_EQ(got.status, 0) << got.error_output;
  }
  collect_leftovers();
  delivered = recorded_calls(mail.records);
  // Each message, once per record it became, in order.
  std::vector<std::pair<std::vector<std::string>, std::string>> want;
  for (const sent_message& m : messages) {
    for (std::size_t at = 0; at < m.addresses.size(); at += 96) {
      std::vector<std::string> argv = {"rmail"};
      for (std::size_t i = at; i < std::min(at + 96, m.addresses.size()); ++i) {
        argv.push_back(m.addresses[i]);
      }
      want.emplace_back(argv, without_cr(m.text));
    }
  }
  ASSERT_EQ(delivered.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delivered[i].argv, want[i].first);
    EXPECT_TRUE(bytes_equal(delivered[i].input, want[i].second));
  }
}

}  // namespace
}  // namespace dovrin::test

namespace dovrin::test {
namespace {

// Catches a listing out of queue order, one that misses a record being
// sent, shows another neighbour's records, gets a size, address, From or
// Subject wrong, shows a message's control bytes raw, or totals wrongly.
TEST(dovrin_batch_list, each_record_in_order_with_its_facts_and_a_total) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  const std::string first = "From alice Mon\r\nFrom: Alice <a@x>\r\nSubject: one\r\n\r\nbody\r\n";
  const std::string second = "From bob Tue\nSubject: two \x1b[2J\n\nline\n";
  ASSERT_EQ(setup.queue("hub", {"x@y", "z"}, first).status, 0);
  ASSERT_EQ(setup.queue("hub", {"w"}, second).status, 0);
  ASSERT_EQ(setup.queue("other", {"v"}, first).status, 0);
  const std::vector<queued_file> queued = queued_in(setup.queue_dir("hub"));
  ASSERT_EQ(queued.size(), 2u);
  // A flush that is sending the first one now.
  const std::string dir = setup.queue_dir("hub");
  ASSERT_EQ(
      ::rename((dir + "/" + queued[0].name).c_str(), (dir + "/sending/" + queued[0].name).c_str()),
      0);
  const run_result got = setup.run({"--list", "hub"});
  EXPECT_EQ(got.status, 0) << got.error_output;
  const std::vector<std::string> lines = lines_of(got.output);
  ASSERT_EQ(lines.size(), 9u) << got.output;
  auto starts = [](const std::string& line, const std::string& with) {
    return line.compare(0, with.size(), with) == 0;
  };
  EXPECT_TRUE(starts(lines[0], "hub  " + queued[0].name + "  ")) << lines[0];
  EXPECT_NE(lines[0].find("  " + std::to_string(without_cr(first).size()) + " bytes  (being sent)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "  To: x@y z");
  EXPECT_EQ(lines[2], "  From: Alice <a@x>");
  EXPECT_EQ(lines[3], "  Subject: one");
  EXPECT_TRUE(starts(lines[4], "hub  " + queued[1].name + "  ")) << lines[4];
  EXPECT_EQ(lines[5], "  To: w");
  EXPECT_EQ(lines[6], "  From: bob");
  EXPECT_EQ(lines[7], "  Subject: two \\033[2J");
  EXPECT_EQ(lines[8], "hub: 2 records, " +
                          std::to_string(without_cr(first).size() + second.size()) + " bytes");

  const run_result all = setup.run({"--list"});
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(has_line(all.output,
                       "other: 1 record, " + std::to_string(without_cr(first).size()) + " bytes"))
      << all.output;
  const run_result none = setup.run({"--list", "nobody"});
  EXPECT_EQ(none.status, 0) << none.error_output;
  EXPECT_EQ(none.output, "nobody: 0 records, 0 bytes\n");
}

}  // namespace
}  // namespace dovrin::test

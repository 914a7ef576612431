// dovrin-batch's queueing as a whole, the real binary in a scratch spool:
// what it refuses (status 65, the MTA bounces) and what it cannot do now
// (status 75, the MTA keeps the message), each with nothing queued; how
// many addresses and how long ones are shared out over records; the
// length and checksum fields against what the receiver will count; and
// dovrin-check reading every record it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "batch_support.h"

namespace dovrin::test {
namespace {

const std::string message =
    "From alice Mon Jan  1 10:00:00 2024\r\n"
    "From: Alice <alice@here.example>\r\n"
    "Subject: the plan\r\n"
    "\r\n"
    "Meet at ten.\r\n";

std::vector<std::string> numbered_addresses(std::size_t n, std::size_t width = 0) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < n; ++i) {
    std::string a = "user" + std::to_string(i) + "@site.example";
    if (a.size() < width) a = std::string(width - a.size(), 'x') + a;
    all.push_back(a);
  }
  return all;
}

// Nothing in the queue and nothing left half-written.
void expect_nothing_queued(const queue_setup& setup, const std::string& neighbour) {
  EXPECT_TRUE(queued_in(setup.queue_dir(neighbour)).empty());
  const std::string tmp = setup.queue_dir(neighbour) + "/tmp";
  if (::access(tmp.c_str(), F_OK) == 0) {
    EXPECT_TRUE(list_dir(tmp).empty());
  }
}

// Catches a message the receiver would cut short or refuse that is queued
// anyway, a refusal the MTA would retry for days instead of bouncing
// (status other than 65), more than one line said, or a neighbour name
// that would put the queue outside out/.
TEST(dovrin_batch_queue, what_can_never_be_carried_is_refused_with_65_and_nothing_queued) {
  struct refusal {
    const char* name;
    std::string neighbour;
    std::vector<std::string> addresses;
    std::string input;
    std::string want_said;
  };
  const std::string ten_million(10'000'000, 'm');
  const std::vector<refusal> cases = {
      {"a byte 26 in the message",
       "hub",
       {"bob"},
       "From a x\n\nbefore\x1a"
       "after\n",
       "byte 26"},
      {"longer than seven digits can say", "hub", {"bob"}, ten_million, "longer than 9999999"},
      {"an empty address", "hub", {"bob", ""}, message, "an address is empty"},
      {"an address with a blank", "hub", {"bob carol"}, message, "holds a blank"},
      {"an address with a tab", "hub", {"bob\tcarol"}, message, "control character"},
      {"an address with a line feed", "hub", {"bob\nX"}, message, "control character"},
      {"an address that looks like an option", "hub", {"-odq"}, message, "begins with '-'"},
      {"a neighbour that climbs out", "..", {"bob"}, message, "begins with '.'"},
      {"a neighbour with a slash", "a/b", {"bob"}, message, "holds a character"},
      {"a hidden neighbour", ".hub", {"bob"}, message, "begins with '.'"},
      {"a neighbour like an option", "-hub", {"bob"}, message, "begins with '.' or '-'"},
      {"an empty neighbour", "", {"bob"}, message, "is empty"},
      {"an address no header line can hold",
       "hub",
       {std::string(4081, 'a')},
       message,
       "too long for a header line"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    queue_setup setup(scratch);
    const run_result got = setup.queue(c.neighbour, c.addresses, c.input);
    EXPECT_EQ(got.status, 65) << got.error_output;
    EXPECT_EQ(lines_of(got.error_output).size(), 1u) << got.error_output;
    EXPECT_NE(got.error_output.find(c.want_said), std::string::npos) << got.error_output;
    for (const std::string& entry : list_dir(setup.out)) expect_nothing_queued(setup, entry);
  }
}

// Catches the limit counted with the carriage returns the receiver drops
// (a message just at the limit refused), or one byte past it let through.
TEST(dovrin_batch_queue, the_length_limit_counts_what_the_receiver_counts) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  std::string at_limit(9'999'999 - 2, 'x');
  at_limit = "\r\n" + at_limit + "\r\n";  // 9,999,999 bytes once the two CRs go
  const run_result got = setup.queue("hub", {"bob"}, at_limit);
  EXPECT_EQ(got.status, 0) << got.error_output;
  const std::vector<queued_file> files = queued_in(setup.queue_dir("hub"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes.substr(0, 8), "9999999 ");

  const run_result over = setup.queue("hub", {"bob"}, at_limit + "y");
  EXPECT_EQ(over.status, 65) << over.error_output;
  EXPECT_EQ(queued_in(setup.queue_dir("hub")).size(), 1u);
}

// Catches a queueing that says queued (0) or bounces (65) when the fault
// is the site's and may pass: no out directory, one others may write to,
// a full disk, a spool it cannot find; and a half-written record left
// behind by any of them.
TEST(dovrin_batch_queue, what_may_pass_later_is_75_with_nothing_queued) {
  struct temporary {
    const char* name;
    std::function<void(queue_setup&)> arrange;
    unsigned long file_size_limit;
    std::string want_said;
  };
  const std::vector<temporary> cases = {
      {"no out directory", [](queue_setup& s) { ::rmdir(s.out.c_str()); }, 0, "does not exist"},
      {"out open to others", [](queue_setup& s) { ::chmod(s.out.c_str(), 0777); }, 0,
       "only we can write to"},
      {"the spool open to others", [](queue_setup& s) { ::chmod(s.spool.c_str(), 0777); }, 0,
       "may be changed by another user"},
      {"a full disk", [](queue_setup&) {}, 1000, "writing the record failed"},
  };
  for (const temporary& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    queue_setup setup(scratch);
    c.arrange(setup);
    run_options options;
    options.binary = batch_path();
    options.args = {"hub", "bob"};
    options.env = setup.env();
    options.input = message + std::string(5000, 'z') + "\n";
    options.file_size_limit = c.file_size_limit;
    const run_result got = run_dovrin(options);
    EXPECT_EQ(got.status, 75) << got.error_output;
    EXPECT_NE(got.error_output.find(c.want_said), std::string::npos) << got.error_output;
    if (::access(setup.out.c_str(), F_OK) == 0) ::chmod(setup.out.c_str(), 0700);
    expect_nothing_queued(setup, "hub");
  }
  scratch_dir scratch;
  queue_setup setup(scratch);
  const run_result no_spool = setup.run({"hub", "bob"}, message, {{"DOVRIN", scratch / "none"}});
  EXPECT_EQ(no_spool.status, 75) << no_spool.error_output;
}

// Catches a lock wait that never ends (the MTA's delivery would hang) or
// one that gives up with anything but 75.
TEST(dovrin_batch_queue, a_queue_lock_held_too_long_is_75) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  ASSERT_EQ(setup.queue("hub", {"bob"}, message).status, 0);
  const int held = ::open((setup.queue_dir("hub") + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const run_result got = setup.queue("hub", {"carol"}, message);
  ::close(held);
  EXPECT_EQ(got.status, 75) << got.error_output;
  EXPECT_NE(got.error_output.find("for too long"), std::string::npos) << got.error_output;
  EXPECT_GE(got.seconds, 29.0);
  EXPECT_EQ(queued_in(setup.queue_dir("hub")).size(), 1u);
}

// Catches records that hold more than 96 addresses or a line longer than
// the receiver reads, addresses lost, doubled or reordered over the
// split, a record whose message differs from the others', or one that
// dovrin-check does not find sound.
TEST(dovrin_batch_queue, many_or_long_addresses_become_several_sound_records) {
  struct split_case {
    const char* name;
    std::vector<std::string> addresses;
    std::size_t want_records;
  };
  const std::vector<split_case> cases = {
      {"96 in one line", numbered_addresses(96), 1},
      {"97: one line and one more", numbered_addresses(97), 2},
      {"200: 96, 96 and 8", numbered_addresses(200), 3},
      // 4 of 1000 bytes make a line of 4018 bytes; a fifth would pass 4094.
      {"ten of 1000 bytes", numbered_addresses(10, 1000), 3},
      {"one that just fits", {std::string(longest_header_line - 14, 'a')}, 1},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    queue_setup setup(scratch);
    const run_result got = setup.queue("hub", c.addresses, message);
    ASSERT_EQ(got.status, 0) << got.error_output;
    const std::vector<queued_file> files = queued_in(setup.queue_dir("hub"));
    ASSERT_EQ(files.size(), c.want_records);
    std::vector<std::string> all;
    for (const queued_file& file : files) {
      bool whole = false;
      const std::vector<parsed_record> records = parse_batch(file.bytes, whole);
      ASSERT_TRUE(whole);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_LE(records[0].addresses.size(), 96u);
      EXPECT_LE(records[0].line.size() + 1, longest_header_line);
      EXPECT_TRUE(bytes_equal(records[0].body, without_cr(message)));
      all.insert(all.end(), records[0].addresses.begin(), records[0].addresses.end());
      write_file(scratch / "one", file.bytes);
      const run_result checked = run_check({scratch / "one"});
      EXPECT_EQ(checked.status, 0) << checked.output << checked.error_output;
    }
    EXPECT_EQ(all, c.addresses);
  }
}

// Catches a length field that counts carriage returns (the receiver would
// then read into the next record), a body with them still in, or a
// checksum field that is not the 16-bit sum of the body as received:
// with bytes above 127 (signed), a NUL (the end of the sum) and an empty
// message among the cases.
TEST(dovrin_batch_queue, length_and_checksum_fields_are_those_of_the_message_received) {
  struct sum_case {
    const char* name;
    std::string input;
  };
  std::string high;
  for (int i = 0; i < 3000; ++i) high += static_cast<char>(128 + i % 128);
  const std::vector<sum_case> cases = {
      {"lines ended by CR LF", message},
      {"a lone CR, and CRs at the ends", "\rFrom a b\r\rx\ry\r\n\r"},
      {"bytes above 127 count as negative", "From a b\n\n" + high + "\n"},
      {"the sum stops at a NUL", std::string("From a b\n\nbefore\0after\n", 22)},
      {"every byte value but 13 and 26", patterned_body(200000, 7)},
      {"an empty message", ""},
  };
  for (const sum_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch;
    queue_setup setup(scratch);
    const run_result got = setup.queue("hub", {"bob"}, c.input);
    ASSERT_EQ(got.status, 0) << got.error_output;
    const std::vector<queued_file> files = queued_in(setup.queue_dir("hub"));
    ASSERT_EQ(files.size(), 1u);
    bool whole = false;
    const std::vector<parsed_record> records = parse_batch(files[0].bytes, whole);
    ASSERT_TRUE(whole);
    ASSERT_EQ(records.size(), 1u);
    const std::string want = without_cr(c.input);
    EXPECT_EQ(records[0].length, want.size());
    EXPECT_TRUE(bytes_equal(records[0].body, want));
    EXPECT_EQ(records[0].checksum, reference_sum(want)) << "field " << records[0].line.substr(8, 4);
  }
}

// Catches queued names that do not sort in the order of queueing (the
// flush would send mail out of order), or a record file another user could
// read.
TEST(dovrin_batch_queue, records_are_named_in_the_order_queued_and_private) {
  scratch_dir scratch;
  queue_setup setup(scratch);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(setup.queue("hub", {std::string("n") + std::to_string(i)}, message).status, 0);
  }
  const std::vector<queued_file> files = queued_in(setup.queue_dir("hub"));
  ASSERT_EQ(files.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    bool whole = false;
    EXPECT_EQ(parse_batch(files[i].bytes, whole)[0].addresses,
              std::vector<std::string>{std::string("n") + std::to_string(i)});
    struct stat info;
    ASSERT_EQ(::stat((setup.queue_dir("hub") + "/" + files[i].name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  struct stat dir;
  ASSERT_EQ(::stat(setup.queue_dir("hub").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace dovrin::test

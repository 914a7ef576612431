// dovrin-check's walk through a batch: dovrin's tests in dovrin's order,
// the first fault with dovrin's reason, its record and offset, a saved
// batch's "Error:" line, and the cut from record N, wherever the reads of
// the source happen to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check/batch_walk.h"
#include "support/bytes_equal.h"

namespace dovrin::test {
namespace {

using namespace std::string_literals;
using dovrin::fault_stage;

// The batch, handed to the stream `piece` bytes at a time.
struct memory_source {
  std::string bytes;
  std::size_t piece = 0;  // 0: as much as is asked for
  std::size_t next = 0;
  static long read(void* context, char* buffer, std::size_t size) {
    auto& s = *static_cast<memory_source*>(context);
    std::size_t n = std::min(size, s.bytes.size() - s.next);
    if (s.piece != 0) n = std::min(n, s.piece);
    std::memcpy(buffer, s.bytes.data() + s.next, n);
    s.next += n;
    return static_cast<long>(n);
  }
};

struct walked {
  check::walk_result result;
  std::vector<check::record_facts> records;
  std::vector<std::string> first_addresses;
  std::string copied;
};

// `keep_tail` false: the walk without a window, which passes messages over.
walked walk(const std::string& bytes, std::size_t piece, check::walk_hooks hooks = {},
            bool keep_tail = true) {
  memory_source source{bytes, piece};
  auto in = std::make_unique<input_stream>();
  in->source = memory_source::read;
  in->source_context = &source;
  check::tail_window window;
  walked got;
  hooks.on_good_record = [&](const check::record_facts& facts) {
    got.records.push_back(facts);
    got.first_addresses.emplace_back(facts.first_address);
  };
  if (hooks.copy_from != 0 && !hooks.copy) {
    hooks.copy = [&](const char* data, std::size_t count) {
      got.copied.append(data, count);
      return true;
    };
  }
  got.result = check::walk_batch(*in, keep_tail ? &window : nullptr, hooks);
  return got;
}

std::string rec(const std::string& addresses, const std::string& body) {
  char head[16];
  std::snprintf(head, sizeof head, "%07zu ", body.size());
  return head + "abcd "s + addresses + "\n" + body;
}

// What the walk must have read: the translated input up to the end of
// the failed header line, or of what a short message had, or all of it.
std::size_t translated_size(const std::string& raw, const check::walk_result& r) {
  std::string all;
  for (char c : raw) {
    if (c == 26) break;
    if (c != '\r') all += c;
  }
  if (r.stage == fault_stage::none || r.stage == fault_stage::message) return all.size();
  return r.fault_message_start;
}

struct walk_case {
  const char* name;
  std::string input;
  std::size_t want_good;
  std::uint64_t want_message_bytes;
  std::uint64_t want_addresses;
  fault_stage want_stage;
  std::string want_reason;  // empty for none
  std::size_t want_record;
  std::uint64_t want_offset;
  std::string want_saved_reason = "";  // a saved batch's, when it is one
};

std::vector<walk_case> walk_cases() {
  const std::string one = rec("alice bob", "hello\n");  // 29 bytes
  const std::string two = rec("carol", "a\nb\n");       // 23 bytes
  std::string many;
  for (int i = 1; i <= 97; ++i) many += " a" + std::to_string(i);
  return {
      {"empty input", "", 0, 0, 0, fault_stage::none, "", 0, 0},
      {"two good records", one + two, 2, 10, 3, fault_stage::none, "", 0, 0},
      {"blanks only for addresses", "0000001 abcd  \nx", 1, 1, 0, fault_stage::none, "", 0, 0},
      {"carriage returns are not counted", "0000004 abcd a\r\nx\r\nyz" + two, 2, 8, 2,
       fault_stage::none, "", 0, 0},
      {"byte 26 ends the input after a record", one + "\x1a" + "0000001 abcd x\n", 1, 6, 2,
       fault_stage::none, "", 0, 0},
      {"bad length at record 2", one + "00x0004 abcd carol\na\nb\n", 1, 6, 2, fault_stage::fields,
       "Header line corrupted (bad length)", 2, 29},
      {"no space after length", one + "0000004xabcd carol\n", 1, 6, 2, fault_stage::fields,
       "Header line corrupted (no space after length)", 2, 29},
      {"bad checksum", "0000004 abcg carol\n", 0, 0, 0, fault_stage::fields,
       "Header line corrupted (bad checksum field)", 1, 0},
      {"no space after checksum", "0000004 abcd\n", 0, 0, 0, fault_stage::fields,
       "Header line corrupted (no space after checksum)", 1, 0},
      {"no dest address", one + "0000004 abcd \n", 1, 6, 2, fault_stage::fields,
       "Header line corrupted (no dest address)", 2, 29},
      {"leading dash", one + two + "0000001 abcd bob -odq\nx", 2, 10, 3, fault_stage::addresses,
       "Header line corrupted (bad dest address)", 3, 52},
      {"97 addresses", "0000001 abcd" + many + "\nx", 0, 0, 0, fault_stage::addresses,
       "Header line corrupted (Too many args)", 1, 0},
      {"NUL in the line", one + "0000001 abcd b\0b\nx"s, 1, 6, 2, fault_stage::line,
       "Header line corrupted (missing newline)", 2, 29},
      {"last line without a line feed", one + "0000001 abcd bob", 1, 6, 2, fault_stage::line,
       "Header line corrupted (missing newline)", 2, 29},
      {"overlong line", "0000001 abcd " + std::string(4090, 'x') + "\nq", 0, 0, 0,
       fault_stage::line, "Header line corrupted (missing newline)", 1, 0},
      {"message cut short", one + "0000010 abcd carol\nabc", 1, 6, 2, fault_stage::message,
       "Can't read data", 2, 29},
      {"byte 26 inside a message", one + "0000010 abcd carol\nabc\x1a" + "defghijklm", 1, 6, 2,
       fault_stage::message, "Can't read data", 2, 29},
      {"a stray line after the last record", one + "\n", 1, 6, 2, fault_stage::fields,
       "Header line corrupted (bad length)", 2, 29},
      {"saved batch, its record 1 failed",
       "Error: Header line corrupted (bad length)\n" + "00x0004 abcd carol\na\nb\n"s, 0, 0, 0,
       fault_stage::fields, "Header line corrupted (bad length)", 1, 42,
       "Header line corrupted (bad length)"},
      {"saved batch that checks good now", "Error: Can't send\r\n" + one + two, 2, 10, 3,
       fault_stage::none, "", 0, 0, "Can't send"},
      {"an Error: line later is no saved batch's", one + "Error: x\n", 1, 6, 2, fault_stage::fields,
       "Header line corrupted (bad length)", 2, 29},
      {"Error: without its line feed", "Error: Can't send", 0, 0, 0, fault_stage::line,
       "Header line corrupted (missing newline)", 1, 0},
  };
}

// Catches a fault named otherwise than dovrin names it, the wrong record or
// offset, a count off by a carriage return, or a saved batch's first line
// taken for a record.
TEST(check_walk, names_the_first_fault_as_dovrin_does) {
  for (const walk_case& c : walk_cases()) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      for (bool keep_tail : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                     (keep_tail ? ", tail kept" : ", messages passed over"));
        const check::walk_result r = walk(c.input, piece, {}, keep_tail).result;
        EXPECT_FALSE(r.read_failed);
        EXPECT_EQ(r.good_records, c.want_good);
        EXPECT_EQ(r.message_bytes, c.want_message_bytes);
        EXPECT_EQ(r.addresses, c.want_addresses);
        EXPECT_EQ(r.stage, c.want_stage);
        EXPECT_EQ(r.reason, c.want_reason);
        EXPECT_EQ(r.fault_record, c.want_record);
        EXPECT_EQ(r.fault_offset, c.want_offset);
        EXPECT_EQ(r.saved, !c.want_saved_reason.empty());
        EXPECT_EQ(r.saved_reason, c.want_saved_reason);
        EXPECT_EQ(r.bytes_read, translated_size(c.input, r));
      }
    }
  }
}

// Catches a record's offset, length, address count or first address
// reported wrongly, or a record reported before its message was read.
TEST(check_walk, reports_each_good_record) {
  const std::string input = "Error: Can't send\n" + rec("alice bob", "hello\n") +
                            "0000002 0000  \nab" + rec("-carol", "x");
  const walked got = walk(input, 5);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].number, 1u);
  EXPECT_EQ(got.records[0].offset, 18u);
  EXPECT_EQ(got.records[0].length, 6u);
  EXPECT_EQ(got.records[0].addresses, 2u);
  EXPECT_EQ(got.first_addresses[0], "alice");
  EXPECT_EQ(got.records[1].number, 2u);
  EXPECT_EQ(got.records[1].offset, 18u + 29u);
  EXPECT_EQ(got.records[1].length, 2u);
  EXPECT_EQ(got.records[1].addresses, 0u);
  EXPECT_EQ(got.first_addresses[1], "");
  EXPECT_EQ(got.result.fault_record, 3u);
  EXPECT_EQ(got.result.batch_start, 18u);
}

// Catches a cut that starts at the wrong byte, keeps a carriage return or
// the "Error:" line, stops at a fault instead of going on to the end, or
// writes something when record N is never reached.
TEST(check_walk, copies_from_record_n_to_the_end) {
  const std::string r1 = "0000004 abcd a\r\nx\r\nyz";
  const std::string r2 = rec("bob", "second\n");
  const std::string r3 = rec("carol", "third\n");
  const std::string bad = "00x0003 abcd dave\nabc";
  struct copy_case {
    const char* name;
    std::string input;
    std::size_t from;
    bool want_reached;
    std::string want_copied;
    fault_stage want_stage;
  };
  const std::vector<copy_case> cases = {
      {"from record 2", r1 + r2 + r3, 2, true, r2 + r3, fault_stage::none},
      {"from record 1 of a saved batch", "Error: Can't send\n" + r1 + r2, 1, true,
       "0000004 abcd a\nx\nyz" + r2, fault_stage::none},
      {"a fault after record N is copied with all after it", r1 + r2 + bad + r3, 2, true,
       r2 + bad + r3, fault_stage::fields},
      {"from the failed record itself", r1 + bad + r3, 2, true, bad + r3, fault_stage::fields},
      {"byte 26 ends what is copied", r1 + r2 + "\x1a" + r3, 2, true, r2, fault_stage::none},
      {"a fault before record N", r1 + bad + r2 + r3, 3, false, "", fault_stage::fields},
      {"past the last record", r1 + r2, 3, false, "", fault_stage::none},
  };
  for (const copy_case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      check::walk_hooks hooks;
      hooks.copy_from = c.from;
      const walked got = walk(c.input, piece, hooks);
      EXPECT_EQ(got.result.copy_reached, c.want_reached);
      EXPECT_TRUE(bytes_equal(got.copied, c.want_copied));
      EXPECT_EQ(got.result.bytes_copied, c.want_copied.size());
      EXPECT_EQ(got.result.stage, c.want_stage);
    }
  }
}

// Catches a copy that goes on after its taker refused, or a refusal that
// is not reported.
TEST(check_walk, a_refused_copy_stops_and_says_so) {
  std::string input;
  for (int i = 0; i < 20; ++i) input += rec("bob", std::string(10000, 'x') + "\n");
  check::walk_hooks hooks;
  hooks.copy_from = 1;
  std::size_t taken = 0;
  int calls_after_refusal = 0;
  bool refused = false;
  hooks.copy = [&](const char*, std::size_t count) {
    if (refused) ++calls_after_refusal;
    if (taken + count > 50000) {
      refused = true;
      return false;
    }
    taken += count;
    return true;
  };
  const check::walk_result r = walk(input, 0, hooks).result;
  EXPECT_TRUE(r.copy_refused);
  EXPECT_EQ(r.bytes_copied, taken);
  EXPECT_EQ(calls_after_refusal, 0);
}

// Catches a message held whole instead of passing through the window, or a
// window that does not hold the last bytes of the stream in order.
TEST(check_walk, messages_larger_than_the_window_pass_through_it) {
  std::string body;
  for (std::size_t i = 0; body.size() < 3 * check::tail_window::size; ++i) {
    body += "line " + std::to_string(i) + "\n";
  }
  const std::string input = rec("bob", body) + rec("carol", "end\n");
  memory_source source{input, 4096};
  auto in = std::make_unique<input_stream>();
  in->source = memory_source::read;
  in->source_context = &source;
  check::tail_window window;
  const check::walk_result r = check::walk_batch(*in, &window, {});
  EXPECT_EQ(r.good_records, 2u);
  EXPECT_EQ(window.end(), input.size());
  std::string tail;
  window.bytes_from(0, [&](std::uint64_t at, const char* data, std::size_t count) {
    EXPECT_EQ(at, window.start() + tail.size());
    tail.append(data, count);
  });
  EXPECT_EQ(tail.size(), check::tail_window::size);
  EXPECT_TRUE(bytes_equal(tail, input.substr(input.size() - check::tail_window::size)));
}

}  // namespace
}  // namespace dovrin::test

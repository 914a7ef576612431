// What dovrin-check says after a fault, over files and standard input of
// the in-memory platform: each case classified before any length is
// offered, and every length offered ending exactly where a header line
// begins or the input ends, whatever the damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/checksums.h"
#include "check/fault_hints.h"
#include "delivery/mailer_argv.h"
#include "fake_test.h"
#include "intake/body_sum.h"
#include "intake/record_faults.h"

namespace dovrin::test {
namespace {

using check::hint_kind;
using namespace std::string_literals;

std::string summed(const std::string& addresses, const std::string& body) {
  char field[8];
  std::snprintf(field, sizeof field, "%04x", sum_of_body(body.data(), body.size()));
  return record(addresses, body, field);
}

struct hinted {
  check::walk_result result;
  std::vector<check::fault_hint> hints;
};

class fault_hints_test : public fake_test {
 protected:
  // The batch as a named file, or on standard input.
  hinted hints_for(const std::string& bytes, bool piped = false) {
    const char* path = nullptr;
    if (piped) {
      world().input = bytes;
    } else {
      world().entries["/batch"] = fake::file(bytes);
      path = "/batch";
    }
    check::batch_input input(path);
    EXPECT_TRUE(input.opened());
    check::tail_window window;
    check::checksum_tally sums;
    check::walk_hooks hooks;
    hooks.sum_record = [](std::size_t) { return true; };
    hooks.on_good_record = [&](const check::record_facts& facts) {
      check::count_checksum(sums, facts.number, facts.checksum_field, facts.message_sum);
    };
    hinted got;
    got.result = check::walk_batch(input.stream(), piped ? &window : nullptr, hooks);
    got.hints = check::find_fault_hints(got.result, input, window, sums);
    return got;
  }
};

std::string body(std::size_t size, unsigned seed) {
  std::string text = "From: sender" + std::to_string(seed) + "\nSubject: test\n\n";
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i) + " of message " + std::to_string(seed) + "\n";
  }
  text.resize(size);
  text.back() = '\n';
  return text;
}

// Catches a fault classified as the wrong case, or a length offered where
// the issue is not a length: a cut transfer, bytes after the last record,
// a stray line, lengths counting carriage returns, a length that already
// fits; and a length missing where it is the issue.
TEST_F(fault_hints_test, classifies_before_it_offers_a_length) {
  const std::string r1 = record("alice", body(300, 1));
  const std::string r2 = record("bob", body(420, 2));
  const std::string r3 = record("carol", body(250, 3));
  const std::string good = r1 + r2 + r3;
  const std::string s1 = summed("alice", body(300, 1));
  const std::string s2 = summed("bob", body(420, 2));
  const std::string s3 = summed("carol", body(250, 3));
  std::string crlf;
  for (const std::string& b : {body(300, 1), body(420, 2)}) {
    std::string with_returns;
    for (char c : b) with_returns += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf += header(with_returns.size(), "dave") + with_returns;
  }
  std::string last_longer = s1 + s2 + s3;
  last_longer.replace(last_longer.rfind(s3.substr(0, 7)), 7, "0000260");
  std::string last_longer_unsummed = good;
  last_longer_unsummed.replace(good.rfind(r3.substr(0, 7)), 7, "0000260");
  std::string damaged_checksum = good;
  damaged_checksum.replace(r1.size() + 8, 1, "z");

  struct hint_case {
    const char* name;
    std::string input;
    std::vector<hint_kind> want;
    std::vector<std::string> want_texts = {};  // when given, the whole of them
  };
  const std::vector<hint_case> cases = {
      {"cut inside the last message",
       good.substr(0, good.size() - 100),
       {hint_kind::ends_inside_message},
       {"the batch ends inside record 3, 100 bytes short: only the sender has the rest; nothing "
        "can be mended here"}},
      {"cut inside a middle message",
       good.substr(0, r1.size() + 50),
       {hint_kind::ends_inside_message}},
      {"cut inside a header line",
       good.substr(0, r1.size() + 9),
       {hint_kind::ends_inside_line},
       {"the batch ends inside the header line of record 2: only the sender has the rest; "
        "nothing can be mended here"}},
      {"text after the last record",
       good + "-- \nsent by uucp\n",
       {hint_kind::no_record_after},
       {"17 bytes after the last complete record: not a record; dovrin will save them and tell "
        "postmaster, nothing is lost"}},
      {"text without a line feed after the last record",
       good + "junk",
       {hint_kind::no_record_after}},
      {"a lone line feed after the last record",
       good + "\n",
       {hint_kind::no_record_after},
       {"a lone line feed after the last complete record: not a record; dovrin will save it and "
        "tell postmaster, nothing is lost"}},
      {"a stray line between records, the sums in use",
       s1 + "stray\n" + s2 + s3,
       {hint_kind::no_record_between},
       {"the 6 bytes at offset " + std::to_string(s1.size()) +
        " are not a record, and a header line follows them"}},
      {"a stray line between records, no sums",
       r1 + "stray\n" + r2 + r3,
       {hint_kind::no_record_between, hint_kind::length}},
      {"a lone line feed between records",
       r1 + "\n" + r2,
       {hint_kind::no_record_between, hint_kind::length}},
      {"the checksum field damaged, the length right",
       damaged_checksum,
       {hint_kind::length_right},
       {"record 2 says 420 bytes, and a header line starts 420 bytes after it: the length is "
        "right; only the line is damaged"}},
      {"a NUL among the addresses, the length right",
       r1 + "0000420 abcd b\0b\n"s + body(420, 2) + r3,
       {hint_kind::length_right}},
      {"lengths that count carriage returns",
       crlf,
       {hint_kind::returns_counted},
       {"the lengths appear to count carriage returns, which dovrin removes: the sender counted "
        "them (counted with them, all 2 records fit)"}},
      {"the last record says more, its sum says the message is whole",
       last_longer,
       {hint_kind::length},
       {"record 3 says 260 bytes; the input ends 250 bytes after it: length 250 would fit, and "
        "its checksum then matches"}},
      {"the last record says more, no sums to tell",
       last_longer_unsummed,
       {hint_kind::ends_inside_message}},
      {"a bad address: nothing to offer", r1 + "0000003 abcd -x\nabc" + r3, {}},
  };
  for (const bool piped : {false, true}) {
    for (const hint_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (piped ? ", on standard input" : ", from a file"));
      fresh();
      const hinted got = hints_for(c.input, piped);
      ASSERT_TRUE(got.result.faulty());
      std::vector<hint_kind> kinds;
      std::vector<std::string> texts;
      for (const check::fault_hint& h : got.hints) {
        kinds.push_back(h.kind);
        texts.push_back(check::hint_text(h));
      }
      EXPECT_EQ(kinds, c.want) << ::testing::PrintToString(texts);
      if (!c.want_texts.empty()) {
        EXPECT_EQ(texts, c.want_texts);
      }
    }
  }
}

// True when `at` is the end of `stream` or begins a line the judge takes.
bool header_line_or_end(const std::string& stream, std::uint64_t at) {
  if (at == stream.size()) return true;
  if (at > stream.size() || (at > 0 && stream[at - 1] != '\n')) return false;
  const std::size_t lf = stream.find('\n', at);
  const std::string line =
      stream.substr(at, lf == std::string::npos ? std::string::npos : lf - at + 1);
  std::string_view header_line;
  header_fields fields;
  mailer_argv argv;
  char error_text[error_text_size] = {};
  return judge_header_line(line, header_line, fields, argv, error_text).stage == fault_stage::none;
}

// Catches a length offered that would end its record short of the next
// header line or past the end of the input (the offset of the place
// reckoned from the wrong start, a search fed from the wrong byte), for
// damage of every kind at every record, lookalike lines in the messages
// included, and a cut transfer ever answered with a length.
TEST_F(fault_hints_test, every_length_offered_ends_at_a_header_line_or_the_end) {
  const std::vector<std::string> bodies = {
      body(200, 1), "0000005 abcd lookalike\nx\n" + body(120, 2),      "",
      body(333, 3), body(90, 4) + "0000010 abcd x\n0123456789" + "\n", body(57, 5)};
  std::vector<std::string> records;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    records.push_back(record("user" + std::to_string(i), bodies[i]));
  }
  auto joined = [&](std::size_t changed, const std::string& replacement) {
    std::string all;
    for (std::size_t i = 0; i < records.size(); ++i) all += i == changed ? replacement : records[i];
    return all;
  };
  std::vector<std::pair<std::string, std::string>> damaged;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::string& rec = records[r];
    const std::size_t length = bodies[r].size();
    for (long delta : {-7L, -1L, 1L, 5L, 100L, 100000L}) {
      if (delta < 0 && static_cast<std::size_t>(-delta) > length) continue;
      char digits[16];
      std::snprintf(digits, sizeof digits, "%07ld", static_cast<long>(length) + delta);
      damaged.emplace_back("record " + std::to_string(r + 1) + " length " + std::to_string(delta),
                           joined(r, digits + rec.substr(7)));
    }
    for (std::size_t position : {0u, 3u, 6u, 7u, 9u, 12u}) {
      std::string bad = rec;
      bad[position] = 'x';
      damaged.emplace_back("record " + std::to_string(r + 1) + " byte " + std::to_string(position),
                           joined(r, bad));
    }
    damaged.emplace_back("stray line before record " + std::to_string(r + 1),
                         joined(r, "stray words\n" + rec));
  }
  const std::string good = joined(records.size(), "");
  for (const char* tail : {"\n", "junk\n", "0000005 abcd x\n", "0000001 abcd y\n"}) {
    damaged.emplace_back("after the end: " + std::string(tail), good + tail);
  }
  for (std::size_t cut = 1; cut < good.size(); cut += 13) {
    damaged.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
  }

  std::size_t lengths_seen = 0;  // the property must have had something to hold for
  for (const auto& [name, input] : damaged) {
    SCOPED_TRACE(name);
    fresh();
    const hinted got = hints_for(input);
    for (const check::fault_hint& h : got.hints) {
      if (h.kind != hint_kind::length && h.kind != hint_kind::length_right) continue;
      ++lengths_seen;
      SCOPED_TRACE(check::hint_text(h));
      const std::uint64_t start = h.record == got.result.fault_record
                                      ? got.result.fault_message_start
                                      : got.result.previous_message_start;
      EXPECT_TRUE(header_line_or_end(input, start + h.where.distance));
      if (h.kind == hint_kind::length) {
        EXPECT_NE(h.length_readable ? h.length : ~std::size_t{0}, h.where.distance)
            << "a length that already fits is offered";
      }
    }
    // A batch cut inside a message whose arrived part holds no header line
    // is cut, never mended by a length.
    if (name.rfind("cut at ", 0) == 0 && got.result.stage == fault_stage::message &&
        input.find("lookalike") == std::string::npos &&
        input.find("0000010 abcd x") == std::string::npos) {
      ASSERT_EQ(got.hints.size(), 1u);
      EXPECT_EQ(got.hints[0].kind, hint_kind::ends_inside_message);
    }
  }
  EXPECT_GT(lengths_seen, damaged.size() / 4);
}

}  // namespace
}  // namespace dovrin::test

// The checksum fields judged over a batch as a whole, and a batch read
// once more with its carriage returns counted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "check/checksums.h"
#include "check/counted_returns.h"
#include "support/batch_text.h"

namespace dovrin::test {
namespace {

using check::checksum_use;

struct field_and_sum {
  unsigned field;
  std::uint16_t sum;
};

// Catches a batch called filled on one chance match, a sender of zeros
// whose empty messages match taken for one that fills, a mismatch in a
// filled batch not named, or a batch of none matching blamed on damage.
TEST(judge_checksums, the_batch_decides_what_a_mismatch_means) {
  struct tally_case {
    const char* name;
    std::vector<field_and_sum> records;
    checksum_use want;
    std::vector<std::string> want_lines;
  };
  const std::vector<tally_case> cases = {
      {"no record", {}, checksum_use::nothing_to_judge, {}},
      {"all match",
       {{0x1234, 0x1234}, {0xbeef, 0xbeef}},
       checksum_use::all_match,
       {"checksums: all 2 match"}},
      {"one record that matches",
       {{0x1234, 0x1234}},
       checksum_use::all_match,
       {"checksums: the one record matches"}},
      {"one of three damaged",
       {{0x1234, 0x1234}, {0xbeef, 0x0001}, {0x4321, 0x4321}},
       checksum_use::filled,
       {"checksums: 2 of 3 match",
        "record 2: its checksum field says beef, its message sums to 0001: probably damaged in "
        "transit"}},
      {"none match",
       {{0xabcd, 0x1234}, {0xabcd, 0x4321}},
       checksum_use::not_filled,
       {"checksums: none of 2 match: the sender does not fill the field"}},
      {"zeros, an empty message among them",
       {{0, 0}, {0, 0x1234}, {0, 0x4321}},
       checksum_use::not_filled,
       {"checksums: none of 3 match: the sender does not fill the field"}},
      {"a chance match among many",
       {{0xabcd, 0xabcd}, {0xabcd, 1}, {0xabcd, 2}, {0xabcd, 3}},
       checksum_use::too_few_to_say,
       {"checksums: 1 of 4 match, too few to tell whether the sender fills the field"}},
  };
  for (const tally_case& c : cases) {
    SCOPED_TRACE(c.name);
    check::checksum_tally tally;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      check::count_checksum(tally, i + 1, c.records[i].field, c.records[i].sum);
    }
    EXPECT_EQ(static_cast<int>(check::judge_checksums(tally)), static_cast<int>(c.want));
    EXPECT_EQ(check::checksum_lines(tally), c.want_lines);
  }
}

// Catches the memory of a long batch of mismatches growing with it, or
// the ones past the kept few not counted.
TEST(judge_checksums, keeps_a_few_mismatches_and_counts_the_rest) {
  check::checksum_tally tally;
  for (std::size_t i = 1; i <= 1000; ++i) check::count_checksum(tally, i, 0x1111, 0x1111);
  for (std::size_t i = 1001; i <= 1100; ++i) check::count_checksum(tally, i, 0x2222, 0x0001);
  EXPECT_EQ(tally.first_mismatches.size(), check::checksum_tally::mismatches_kept);
  const std::vector<std::string> lines = check::checksum_lines(tally, {1001});
  ASSERT_EQ(lines.size(), 2 + check::checksum_tally::mismatches_kept);
  EXPECT_EQ(lines.front(), "checksums: 1000 of 1100 match");
  EXPECT_EQ(lines[1],
            "record 1001: its checksum field says 2222, its message sums to 0001: read to a wrong "
            "length, see above");
  EXPECT_EQ(lines.back(), "checksums: 80 more records do not match");
}

// Catches a batch from a sender that fills nothing summed to its end (a
// sum costs more than the reading), or summing given up while a field has
// matched, which could be damage the sums would show.
TEST(judge_checksums, stops_summing_once_the_field_says_nothing) {
  check::checksum_tally unfilled;
  for (std::size_t i = 1; i <= check::checksum_tally::enough_to_say_unfilled; ++i) {
    EXPECT_TRUE(check::sums_still_wanted(unfilled)) << "after " << i - 1;
    check::count_checksum(unfilled, i, 0xabcd, static_cast<std::uint16_t>(i));
  }
  EXPECT_FALSE(check::sums_still_wanted(unfilled));
  unfilled.not_summed = 4;
  EXPECT_EQ(check::checksum_lines(unfilled),
            std::vector<std::string>{"checksums: none of the first 8 match: the sender does not "
                                     "fill the field (the other 4 were not summed)"});

  check::checksum_tally filled;
  check::count_checksum(filled, 1, 0x1234, 0x1234);
  for (std::size_t i = 2; i <= 50; ++i) check::count_checksum(filled, i, 0xabcd, 1);
  EXPECT_TRUE(check::sums_still_wanted(filled));
}

check::raw_read from(const std::string& bytes, bool more_follows = false) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at, more_follows](char* buffer, std::size_t size) -> long {
    if (*at == bytes.size()) return more_follows ? -2 : 0;
    const std::size_t take = std::min(size, bytes.size() - *at);
    std::memcpy(buffer, bytes.data() + *at, take);
    *at += take;
    return static_cast<long>(take);
  };
}

std::string with_returns(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Catches lengths that count carriage returns missed, a batch whose
// lengths are right blamed for them, a saved batch's first line taken for
// a record, or an answer given from a copy of the input that ran out.
TEST(counted_returns, tells_lengths_that_count_the_returns) {
  const std::string a = with_returns("one\ntwo\n");
  const std::string b = with_returns("three\n");
  const std::string counted = header(a.size(), "x") + a + header(b.size(), "y") + b;
  const std::string right = record("x", a) + record("y", b);
  struct returns_case {
    const char* name;
    std::string input;
    bool saved;
    bool more_follows;
    std::size_t as_read;
    bool want;
    std::size_t want_fitting;
  };
  const std::vector<returns_case> cases = {
      {"lengths counting them", counted, false, false, 0, true, 2},
      {"header lines with returns too", with_returns(header(a.size(), "x")) + a, false, false, 0,
       true, 1},
      {"lengths right", right, false, false, 2, false, 1},
      {"a saved batch", "Error: Can't send\r\n" + counted, true, false, 0, true, 2},
      {"no returns at all", record("x", "one\n") + "00x", false, false, 1, false, 1},
      {"the copy ran out after one record", counted.substr(0, counted.size() - 3), false, true, 0,
       true, 1},
  };
  for (const returns_case& c : cases) {
    SCOPED_TRACE(c.name);
    const check::returns_walk walk =
        check::walk_counting_returns(from(c.input, c.more_follows), c.saved);
    EXPECT_EQ(check::lengths_count_returns(walk, c.as_read), c.want);
    EXPECT_EQ(walk.records_fitting, c.want_fitting);
    EXPECT_EQ(walk.decided, !c.more_follows);
  }
}

}  // namespace
}  // namespace dovrin::test

// dovrin-check on the damaged batches of tests/fixtures/hints, from a file
// and on standard input, next to what dovrin itself makes of each; and the
// boundary of the longest length a search can offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_support.h"

namespace dovrin::test {
namespace {

// "@" in an expected report stands for the name the input is shown by.
std::string expected_report(const std::string& fixture, const std::string& shown_as) {
  std::string text = read_file(fixture_path("hints/" + fixture + ".expected"));
  std::string out;
  for (const std::string& line : lines_of(text)) {
    out += (line.rfind("@: ", 0) == 0 ? shown_as + line.substr(1) : line) + "\n";
  }
  return out;
}

struct fixture_case {
  const char* name;
  const char* file;
  const char* expected;
  int want_status;
  // What dovrin does with it: its status and how many records it hands
  // over; -1 for a saved file, which is not fed to dovrin here.
  int want_dovrin = 33;
  std::size_t want_delivered = 0;
};

// Catches a hint that would deliver damaged mail (a cut transfer mended by
// a length, bytes after the last record or a stray line swallowed into a
// message, a length offered that already fits, the whole rest offered when
// the lengths count carriage returns), a checksum verdict missing or
// wrong, a report that differs between a file and standard input, and a
// fixture that does not do to dovrin what its case says.
TEST(dovrin_check_hints, each_damage_is_named_for_what_it_is) {
  const std::vector<fixture_case> cases = {
      {"a transfer cut inside record 5", "cut-inside-record.batch", "cut-inside-record", 1, 33, 4},
      {"bytes after a complete last record", "bytes-after-last.batch", "bytes-after-last", 1, 33,
       7},
      {"a lone line feed after the last record", "lone-line-feed.batch", "lone-line-feed", 1, 33,
       3},
      {"lengths that count carriage returns", "lengths-count-crs.batch", "lengths-count-crs", 1, 33,
       1},
      {"a saved file whose record was cut", "saved-cut-record", "saved-cut-record", 1, -1},
      {"a length damaged into other digits", "length-damaged.batch", "length-damaged", 1, 33, 3},
      {"the checksum field damaged, the length right", "length-fits.batch", "length-fits", 1, 33,
       1},
      {"a stray line between two records", "stray-line.batch", "stray-line", 1, 33, 2},
      {"a message damaged in transit", "damaged-in-transit.batch", "damaged-in-transit", 1, 0, 4},
      {"checksum fields not filled", "checksums-unfilled.batch", "checksums-unfilled", 0, 0, 3},
  };
  for (const fixture_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture_path("hints/" + std::string(c.file));
    const run_result named = run_check({path});
    EXPECT_EQ(named.status, c.want_status) << named.error_output;
    EXPECT_EQ(named.output, expected_report(c.expected, path));
    EXPECT_EQ(named.error_output, "");

    run_options piped;
    piped.binary = check_path();
    piped.env = plain_environment;
    piped.input = read_file(path);
    piped.input_through_pipe = true;
    const run_result from_pipe = run_dovrin(piped);
    EXPECT_EQ(from_pipe.status, c.want_status);
    EXPECT_EQ(from_pipe.output, expected_report(c.expected, "standard input"));

    if (c.want_dovrin < 0) continue;
    // dovrin compares no checksum: it delivers a damaged message.
    const dovrin_outcome dovrin = run_real_dovrin(read_file(path));
    EXPECT_EQ(dovrin.status, c.want_dovrin);
    EXPECT_EQ(dovrin.deliveries.size(), c.want_delivered);
    if (c.want_dovrin == 33) {
      const reported_fault fault = fault_in(named.output);
      EXPECT_EQ(first_line(dovrin.saved), "Error: " + fault.reason);
    }
  }
}

// Catches the longest length a header line can hold (9,999,999) not
// offered where a header line starts exactly that far on, or one further
// off offered, which no header line could announce.
TEST(dovrin_check_hints, a_header_line_9999999_bytes_on_is_the_farthest_offered) {
  scratch_dir scratch;
  const std::string first = record("alice", "hi!\n");
  const std::string last = record("carol", "bye\n");
  struct far_case {
    const char* name;
    std::size_t message;
    bool want_hint;
  };
  for (const far_case& c : {far_case{"exactly the longest length", 9999999, true},
                            far_case{"one byte further", 10000000, false}}) {
    SCOPED_TRACE(c.name);
    std::string message(c.message - 1, 'x');
    message += '\n';
    write_file(scratch / "batch", first + "99x9999 abcd bob\n" + message + last);
    const run_result got = run_check({scratch / "batch"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(fault_in(got.output).record, 2u);
    const std::string hint = scratch / "batch" +
                             ": record 2 has no readable length; a header line starts 9999999 "
                             "bytes after it: length 9999999 would fit";
    EXPECT_EQ(has_line(got.output, hint), c.want_hint) << got.output;
    EXPECT_EQ(got.output.find(" would fit"),
              c.want_hint ? got.output.find(hint) + hint.size() - std::string(" would fit").size()
                          : std::string::npos)
        << got.output;
  }
}

}  // namespace
}  // namespace dovrin::test

// The notice to postmaster, byte for byte, and the ends of the run that
// notify_postmaster chooses.
#include "recovery/postmaster_notice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_test.h"

namespace dovrin::test {
namespace {

using platform::calendar_time;

// Gives format_date_line a buffer of exactly date_line_size bytes and takes the whole buffer back
// as a string. A line that is too short therefore shows up as stray bytes in the comparison.
std::string date_line(const calendar_time& t) {
  char line[date_line_size];
  format_date_line(t, line);
  // The length is passed because the buffer has no room for a NUL: the 35 bytes end with the
  // newline. Reading it as a C string would run past the array.
  return std::string(line, sizeof line);
}

// Catches a date line of the wrong length or form, a name of the wrong
// day or month, or missing zero padding.
TEST(format_date_line, thirty_five_bytes_whatever_the_date) {
  struct date_case {
    const char* name;
    // Weekday counts from 0 for Sunday, so 2 is Tue in the first row and 0 is Sun in the 2106 row.
    // The rows give it explicitly, in agreement with the calendar date.
    calendar_time when;  // year, month, day, hour, minute, second, weekday
    std::string want;
  };
  // The rows up to the three-digit year need only Jan, Feb, Mar, Jun and Dec; the rows named after
  // months fill in the rest, so each entry of the month table is printed at least once. Each of
  // the seven weekdays appears too. Keep both complete when changing rows. Second 60 is accepted
  // here as a leap second, and 61 is refused in the next test.
  const std::vector<date_case> cases = {
      {"the worked example", {1996, 3, 5, 14, 7, 9, 2}, "From uucp Tue Mar 05 14:07:09 1996\n"},
      {"day and hour below ten", {1996, 3, 5, 9, 5, 7, 2}, "From uucp Tue Mar 05 09:05:07 1996\n"},
      {"first second of the epoch",
       {1970, 1, 1, 0, 0, 0, 4},
       "From uucp Thu Jan 01 00:00:00 1970\n"},
      {"leap day 2000", {2000, 2, 29, 12, 0, 0, 2}, "From uucp Tue Feb 29 12:00:00 2000\n"},
      {"leap day 2024", {2024, 2, 29, 23, 59, 59, 4}, "From uucp Thu Feb 29 23:59:59 2024\n"},
      {"last second of 1999",
       {1999, 12, 31, 23, 59, 59, 5},
       "From uucp Fri Dec 31 23:59:59 1999\n"},
      {"first second of 2000", {2000, 1, 1, 0, 0, 0, 6}, "From uucp Sat Jan 01 00:00:00 2000\n"},
      {"before the epoch", {1969, 12, 31, 23, 0, 0, 3}, "From uucp Wed Dec 31 23:00:00 1969\n"},
      {"last 32-bit second", {2038, 1, 19, 3, 14, 7, 2}, "From uucp Tue Jan 19 03:14:07 2038\n"},
      {"one second past 32 bits",
       {2038, 1, 19, 3, 14, 8, 2},
       "From uucp Tue Jan 19 03:14:08 2038\n"},
      {"the day after", {2038, 1, 20, 0, 0, 1, 3}, "From uucp Wed Jan 20 00:00:01 2038\n"},
      {"past unsigned 32 bits", {2106, 2, 7, 6, 28, 16, 0}, "From uucp Sun Feb 07 06:28:16 2106\n"},
      {"not a leap year's March", {2100, 3, 1, 1, 2, 3, 1}, "From uucp Mon Mar 01 01:02:03 2100\n"},
      {"leap second", {2016, 12, 31, 23, 59, 60, 6}, "From uucp Sat Dec 31 23:59:60 2016\n"},
      {"the last four-digit year",
       {9999, 12, 31, 23, 59, 59, 5},
       "From uucp Fri Dec 31 23:59:59 9999\n"},
      {"a three-digit year is padded",
       {999, 6, 15, 8, 8, 8, 6},
       "From uucp Sat Jun 15 08:08:08 0999\n"},
      {"Apr", {2001, 4, 10, 10, 10, 10, 2}, "From uucp Tue Apr 10 10:10:10 2001\n"},
      {"May", {2001, 5, 10, 10, 10, 10, 4}, "From uucp Thu May 10 10:10:10 2001\n"},
      {"Jun", {2001, 6, 10, 10, 10, 10, 0}, "From uucp Sun Jun 10 10:10:10 2001\n"},
      {"Jul", {2001, 7, 10, 10, 10, 10, 2}, "From uucp Tue Jul 10 10:10:10 2001\n"},
      {"Aug", {2001, 8, 10, 10, 10, 10, 5}, "From uucp Fri Aug 10 10:10:10 2001\n"},
      {"Sep", {2001, 9, 10, 10, 10, 10, 1}, "From uucp Mon Sep 10 10:10:10 2001\n"},
      {"Oct", {2001, 10, 10, 10, 10, 10, 3}, "From uucp Wed Oct 10 10:10:10 2001\n"},
      {"Nov", {2001, 11, 10, 10, 10, 10, 6}, "From uucp Sat Nov 10 10:10:10 2001\n"},
  };
  for (const date_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the row itself before the code: a mistyped expected line stops the test here, instead
    // of looking like a formatting error. With "From uucp " at 10 bytes, "Tue Mar 05 " at 11,
    // "14:07:09 " at 9 and "1996\n" at 5, the sum is 35.
    ASSERT_EQ(c.want.size(), date_line_size);
    EXPECT_EQ(date_line(c.when), c.want);
  }
}

// Catches a reading out of range printed as it is (a longer line, or an
// index past the name tables).
TEST(format_date_line, a_reading_that_does_not_fit_gives_the_epoch) {
  // One bad field replaces the whole line, not just that field: hour 24 on 1 January 2000 gives
  // 1970, with nothing of the year 2000 left.
  const std::string epoch = "From uucp Thu Jan 01 00:00:00 1970\n";
  // Each row has a single field out of range and the others valid, so a missing check on that
  // field can't be hidden by another. Most values sit just past a limit, such as month 0 and month
  // 13.
  const std::vector<std::pair<const char*, calendar_time>> cases = {
      {"five-digit year", {10000, 1, 1, 0, 0, 0, 6}},
      {"negative year", {-1, 1, 1, 0, 0, 0, 0}},
      {"month 0", {2000, 0, 1, 0, 0, 0, 0}},
      {"month 13", {2000, 13, 1, 0, 0, 0, 0}},
      {"day 0", {2000, 1, 0, 0, 0, 0, 0}},
      {"day 32", {2000, 1, 32, 0, 0, 0, 0}},
      {"hour 24", {2000, 1, 1, 24, 0, 0, 0}},
      {"minute 60", {2000, 1, 1, 0, 60, 0, 0}},
      {"second 61", {2000, 1, 1, 0, 0, 61, 0}},
      {"weekday 7", {2000, 1, 1, 0, 0, 0, 7}},
      {"weekday -1", {2000, 1, 1, 0, 0, 0, -1}},
      {"negative hour", {2000, 1, 1, -1, 0, 0, 0}},
  };
  for (const auto& [name, when] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(date_line(when), epoch);
  }
}

// The reason is passed without a full stop; the notice adds "ERROR: " before it and "." after it.
// The date line takes the first 35 bytes, and the tests below cut there to swap in another date.
const std::string worked_example =
    "From uucp Tue Mar 05 14:07:09 1996\n"
    "From: uucp (UUCP Batch Mail Service)\n"
    "To: postmaster\n"
    "Subject: batch receiption failed\n"
    "\n"
    "ERROR: Header line corrupted (bad length).\n"
    "Batch saved in Er0k.300\n"
    "\n";
// Follows the blank line that closes the worked example, and brings its own blank line, so the
// plain notice stays an unchanged prefix of the longer one.
const std::string write_error_piece = "There was error writing Er0k.300\n\n";

// Catches a notice with a piece missing, out of order, or a CR in it.
TEST(format_notice, the_pieces_in_order) {
  struct notice_case {
    const char* name;
    std::optional<calendar_time> now;
    bool write_error;
    std::string want;
  };
  // Drops the first 35 bytes, the date line with its newline, and puts the epoch's line in their
  // place. If the length of the date line changes, this number must change with it.
  const std::string epoch_example =
      "From uucp Thu Jan 01 00:00:00 1970\n" + worked_example.substr(35);
  const std::vector<notice_case> cases = {
      {"without the write error", calendar_time{1996, 3, 5, 14, 7, 9, 2}, false, worked_example},
      {"with the write error", calendar_time{1996, 3, 5, 14, 7, 9, 2}, true,
       worked_example + write_error_piece},
      {"clock unreadable", std::nullopt, false, epoch_example},
  };
  for (const notice_case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional becomes a null pointer, which is how format_notice is told that the clock
    // gave no reading; it then prints the epoch's date line.
    std::string got = format_notice(c.now ? &*c.now : nullptr, "Header line corrupted (bad length)",
                                    "Er0k.300", c.write_error);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('\r'), std::string::npos);
  }
}

// Catches a reason or name used as a format string.
TEST(format_notice, the_texts_are_not_interpreted) {
  // Taken as a format, "%s" and "%n" would reach for arguments that don't exist, and "%%" would
  // shrink to one "%". The search covers both texts in one piece, so each has to come out
  // character for character.
  std::string got = format_notice(nullptr, "100% %s %n", "Er%d.%%%", false);
  EXPECT_NE(got.find("ERROR: 100% %s %n.\nBatch saved in Er%d.%%%\n\n"), std::string::npos) << got;
}

class notify_postmaster_test : public fake_test {
 protected:
  // In the fake world the end of the process is an exception carrying the status, so a function
  // that ends the run can be tested for many rows in one binary.
  int notify(bool write_error, bool input_failed) {
    try {
      notify_postmaster("Header line corrupted (bad length)", "Er0k.300", write_error,
                        input_failed);
    } catch (const fake::process_ended& end) {
      return end.status;
    }
    // Reached only if notify_postmaster comes back without ending the run. The -1 equals neither
    // 33 nor 44, so the caller's status check fails as well.
    ADD_FAILURE() << "notify_postmaster returned";
    return -1;
  }
};

struct notify_case {
  const char* name;
  // Runs after the world is fresh and rmail is installed, so a row can take away or alter what the
  // setup provided.
  std::function<void(fake::world&)> arrange;
  bool write_error;
  bool input_failed;
  int want_status;
  std::string want_error_output;
  std::optional<std::string> want_notice;  // what postmaster's rmail read; nullopt: none started
};

// Catches a wrong status, a notice cut or not marked complete, a pause or
// wait before postmaster's mailer, and a pipe left open.
TEST_F(notify_postmaster_test, statuses_and_what_postmaster_gets) {
  const auto nothing = [](fake::world&) {};
  const std::string epoch_example =
      "From uucp Thu Jan 01 00:00:00 1970\n" + worked_example.substr(35);
  // Status 33 needs three things: the batch saved without a write error, the input read whole, and
  // a mailer started. Failing any of them gives 44. How much rmail reads doesn't count: reading
  // nothing or 100 bytes still gives 33. A failed read changes the status but not the text,
  // whereas a write error changes both. In the half-read row the 100 bytes end inside the subject,
  // at "Subject: batc".
  const std::vector<notify_case> cases = {
      {"saved and reported", nothing, false, false, 33, "", worked_example},
      {"saved with a write error", nothing, true, false, 44, "",
       worked_example + write_error_piece},
      {"the batch could not be read whole", nothing, false, true, 44, "", worked_example},
      {"both", nothing, true, true, 44, "", worked_example + write_error_piece},
      {"clock unreadable", [](fake::world& w) { w.clock.reset(); }, false, false, 33, "",
       epoch_example},
      {"rmail ends without reading", [](fake::world& w) { w.behaviours = {{0}}; }, false, false, 33,
       "", ""},
      {"rmail reads half", [](fake::world& w) { w.behaviours = {{100}}; }, false, false, 33, "",
       worked_example.substr(0, 100)},
      {"no rmail", [](fake::world& w) { w.programs.clear(); }, false, false, 44,
       "Can't mail to postmaster!\n", std::nullopt},
      {"rmail cannot start", [](fake::world& w) { w.start_fails_at = {0}; }, false, false, 44,
       "Can't mail to postmaster!\n", std::nullopt},
      {"no pipe", [](fake::world& w) { w.pipe_fails = true; }, false, false, 44,
       "Can't mail to postmaster!\n", std::nullopt},
      {"no pipe and a write error", [](fake::world& w) { w.pipe_fails = true; }, true, false, 44,
       "Can't mail to postmaster!\n", std::nullopt},
  };
  for (const notify_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    // Must come after install_rmail, or the row that clears the programs would find rmail put
    // back.
    c.arrange(world());
    EXPECT_EQ(notify(c.write_error, c.input_failed), c.want_status);
    EXPECT_EQ(world().standard_error, c.want_error_output);
    // The three checks on sleeps, idle runs and waits hold for the rows without a mailer too: the
    // pacing used after ordinary deliveries has no part in the notice.
    EXPECT_TRUE(world().sleeps.empty());
    EXPECT_EQ(world().idle_runs, 0);
    EXPECT_TRUE(world().waits.empty());
    EXPECT_EQ(fake::open_handles(), std::vector<std::string>{})
        << "the pipe to postmaster was left open";
    // No child may exist in these rows, so the checks below, which index the first child, have to
    // be skipped. An empty string is different: rmail was started and read nothing.
    if (!c.want_notice) {
      EXPECT_TRUE(world().children.empty());
      continue;
    }
    ASSERT_EQ(world().children.size(), 1u);
    const fake::child_record& child = world().children[0];
    EXPECT_EQ(child.argv, (std::vector<std::string>{"rmail", "postmaster"}));
    EXPECT_EQ(child.received, *c.want_notice);
    EXPECT_TRUE(child.ended);
    // Expected of the rows where rmail stopped early as well: the flag has to be set however
    // little was read.
    EXPECT_TRUE(child.input_complete) << "an end request now would kill a whole notice";
  }
}

}  // namespace
}  // namespace dovrin::test

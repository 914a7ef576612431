#include "recovery/postmaster_notice.h"

#include <cstdio>
#include <new>

#include "delivery/mailer.h"
#include "delivery/mailer_argv.h"
#include "delivery/pacing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "report/report.h"

namespace dovrin {

namespace {

constexpr const char* weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each range keeps its field at its printed width and keeps weekday and month inside their name
// tables. Second 60 passes, for a leap second; the day is not checked against the month.
bool fits_the_line(const platform::calendar_time& t) {
  return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 60 && t.weekday >= 0 && t.weekday <= 6;
}

[[noreturn]] void cannot_mail_postmaster(const char* reason, const char* saved_name) {
  say("Can't mail to postmaster!\n");
  log_failed_run(reason, saved_name, "postmaster could not be told",
                 status_not_saved_whole_or_not_reported);
  platform::end_process(status_not_saved_whole_or_not_reported);
}

}  // namespace

void format_date_line(const platform::calendar_time& when, char (&line)[date_line_size]) {
  const platform::calendar_time t = fits_the_line(when) ? when : platform::calendar_time{};
  // One byte longer than the line, for the NUL that snprintf adds and the copy below leaves out.
  // Tuesday 5 March 1996, 14:07:09 gives "From uucp Tue Mar 05 14:07:09 1996" and a line feed: 10
  // + 24 + 1 = 35.
  char text[date_line_size + 1];
  std::snprintf(text, sizeof text, "From uucp %s %s %02d %02d:%02d:%02d %04d\n",
                weekday_names[t.weekday], month_names[t.month - 1], t.day, t.hour, t.minute,
                t.second, t.year);
  for (std::size_t i = 0; i < date_line_size; ++i) line[i] = text[i];
}

std::string format_notice(const platform::calendar_time* now, const char* reason,
                          const char* saved_name, bool write_error) {
  char date_line[date_line_size];
  format_date_line(now != nullptr ? *now : platform::calendar_time{}, date_line);
  std::string notice(date_line, date_line_size);
  notice += "From: uucp (UUCP Batch Mail Service)\n";
  notice += "To: postmaster\n";
  // Misspelt on purpose, and kept: callers and mail filters match this subject.
  notice += "Subject: batch receiption failed\n\n";
  notice += "ERROR: ";
  notice += reason;
  notice += ".\nBatch saved in ";
  notice += saved_name;
  notice += "\n\n";
  if (write_error) {
    notice += "There was error writing ";
    notice += saved_name;
    notice += "\n\n";
  }
  return notice;
}

void notify_postmaster(const char* reason, const char* saved_name, bool write_error,
                       bool input_failed) {
  // The notice is formed before postmaster's mailer starts: a mailer that
  // saw its input end with nothing in it would deliver an empty message.
  std::string notice;
  try {
    platform::calendar_time now;
    bool clock_read = platform::read_local_time(now);
    notice = format_notice(clock_read ? &now : nullptr, reason, saved_name, write_error);
  } catch (const std::bad_alloc&) {
    cannot_mail_postmaster(reason, saved_name);
  }
  mailer_argv argv;
  if (!add_address(argv, "postmaster")) cannot_mail_postmaster(reason, saved_name);
  mailer postmaster = open_mailer(argv);
  if (!postmaster.process.valid()) cannot_mail_postmaster(reason, saved_name);
  const platform::feed_result fed = platform::feed_mailer(
      postmaster.input, notice.data(), notice.size(), end_request_grace_milliseconds);
  if (fed.written == notice.size()) {
    platform::mark_input_complete(postmaster.process);
  } else if (fed.stalled) {
    // Only with a request held, which waits for our end: a mailer that
    // took nothing since must not deliver part of a notice.
    platform::kill_mailer(postmaster.process);
  }
  postmaster.input.reset();
  // Its end, not the write, tells whether the notice was taken; a mailer
  // that is slow to end is given the length of a pause, as a record's is.
  platform::child_end end;
  const bool ended = platform::wait_for_child_end(postmaster.process, pause_milliseconds, end);
  if (ended && !mailer_succeeded(end)) {
    say("Can't mail to postmaster!\n");
    log_failed_run(reason, saved_name, postmaster_failure(end),
                   status_not_saved_whole_or_not_reported);
    platform::end_process(status_not_saved_whole_or_not_reported);
  }
  if (!ended) note_postmaster_still_running(pause_milliseconds);
  const bool kept_whole = !write_error && !input_failed;
  const int status =
      kept_whole ? status_saved_and_reported : status_not_saved_whole_or_not_reported;
  const char* trouble = write_error    ? "writing it failed"
                        : input_failed ? "reading the batch failed"
                                       : nullptr;
  log_failed_run(reason, saved_name, trouble, status);
  platform::end_process(status);
}

}  // namespace dovrin

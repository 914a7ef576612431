// The notice to postmaster after a broken batch, and the end of the run.
//
// `notify_postmaster` forms the notice, then starts a mailer for
// "postmaster" at once (no pause, whatever is outstanding: by now every
// mailer of the batch has been collected), writes the notice, closes the
// pipe, waits at most the length of one pause for that mailer to end, and
// ends the process. It never returns. A notice that cannot be formed starts
// no mailer, so postmaster is never sent an empty message.
//
// Exit statuses: 33 when the batch was saved whole and postmaster's mailer
// ended with status 0, or was still running at the end of the wait (which
// is logged); 44 when that mailer ended otherwise, when no mailer could be
// started for postmaster, or when the notice or its argument vector could
// not be formed for want of memory (all "Can't mail to postmaster!"), and
// 44 too when writing the saved file failed or reading the batch failed,
// since the caller must not be told the batch was kept when it was not kept
// whole (the notice still goes out). Each end is logged for the operator.
#pragma once

#include <cstddef>
#include <string>

#include "platform/clock.h"
#include "report/exit_statuses.h"

namespace dovrin {

// "From uucp " + "Www Mmm DD HH:MM:SS YYYY" + line feed: always 35 bytes.
constexpr std::size_t date_line_size = 35;

// Writes the date line, English names whatever the locale, without a NUL.
// A year outside 0 to 9999 would not fit the line's form; the epoch stands
// in for it, as it does for a clock that cannot be read.
void format_date_line(const platform::calendar_time& when, char (&line)[date_line_size]);

// The whole notice as the mailer receives it. `now` null means the clock
// could not be read.
std::string format_notice(const platform::calendar_time* now, const char* reason,
                          const char* saved_name, bool write_error);

// `input_failed`: reading the batch failed, so the file holds what could be
// read and not the whole rest; the status is 44 then, as after a write
// error, though no writing went wrong.
[[noreturn]] void notify_postmaster(const char* reason, const char* saved_name, bool write_error,
                                    bool input_failed);

}  // namespace dovrin

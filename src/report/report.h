// What dovrin says: its messages on standard error, and the operator's log:
// one line per run (a run ended by a request gets the line the end
// requests log, from the texts given here), one per mailer seen to have
// failed, and one each when an end request is held while a body goes in
// and when that wait is over.
//
// Owns: the run's tally of what was handed over, which the log lines quote.
// Standard error is unbuffered; every message reaches it before the caller
// goes on. The log never changes what goes to standard error, into the
// postmaster notice or into the exit status: callers and filters match
// their exact text, and a site without a log daemon runs exactly as one
// with it.
//
// Failure: none is reported; a message or log line that cannot be written
// is lost. A line is built in a fixed buffer; only naming a directory (the
// current one, or the saved file's) obtains memory, and without it the line
// says the directory could not be named, so the "Out of memory" path logs
// too and nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/programs.h"

namespace dovrin {

// Writes `text` to standard error as it stands.
void say(std::string_view text);

// What the run has handed over so far: records whose mailer ended with
// status 0, and those bodies' bytes; and, once a record failed, how many
// records before the first one not handed over (each of them was).
struct run_tally {
  std::size_t records_handed_over = 0;
  std::uint64_t bytes_handed_over = 0;
  std::size_t records_before_failure = 0;
};

run_tally& tally();

// The log line of a batch read to its end, every record handed over.
void log_clean_run();

// Hands the end requests (platform/process.h) what their log lines are to
// say about the run as it stands: `in_hand`, when not 0, the record whose
// body is going into its mailer; every record before `first_open` handed
// over, which begins at `offset` of the batch as read.
void describe_run(std::size_t in_hand, std::size_t first_open, std::uint64_t offset);

// The same once the rest is kept in `saved_name` (in the current
// directory): a fault of our own that ends the run now leaves it there
// with postmaster untold.
void describe_kept_file(const char* saved_name);

// Logs how the wait for a mailer ended once an end request was held while
// record `record`'s body went in: it went in whole, the mailer stopped
// reading, or it took nothing for `grace_milliseconds` and was killed.
void note_end_request_wait(std::size_t record, bool whole, bool stalled,
                           unsigned grace_milliseconds);

// Logs that postmaster's mailer was still running `milliseconds` after it
// had the notice, so whether it took it is not known.
void note_postmaster_still_running(unsigned milliseconds);

// The trouble text (log_failed_run) for postmaster's mailer ending as
// `end` says, when that is not with status 0; in a fixed buffer.
const char* postmaster_failure(const platform::child_end& end);

// The log line of a failed batch: `reason` as the notice gives it, where
// the rest went (`saved_name`, in the current directory, which the line
// names in full; or null when nothing could be saved, and then the line
// names the current directory as where it would have gone), what else
// went wrong (`trouble`, or null: why nothing was saved, or what spoiled
// the saved file), and the status the run ends with. Values from outside
// (directory names, the sender) are quoted and escaped; `reason` and
// `trouble` are dovrin's own texts.
void log_failed_run(const char* reason, const char* saved_name, const char* trouble, int status);

// True when a mailer's end says it took its message: it exited with
// status 0.
bool mailer_succeeded(const platform::child_end& end);

// Logs a mailer that failed (a non-zero status, or ended by a signal):
// one seen failed at the end of its pause, or collected failed later by
// the ten-outstanding wait, at the end of the batch or after a failure.
void note_failed_mailer(std::size_t record, const platform::child_end& end);

}  // namespace dovrin

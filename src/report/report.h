// What dovrin says: its messages on standard error, and the operator's log,
// one line per run that ends by itself (a run ended by a signal logs
// nothing) plus one per mailer seen to have failed.
//
// Owns: the run's tally of what was delivered, which the log lines quote.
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

// What the run has handed over so far: records whose body went whole into
// a mailer's pipe, and those bodies' bytes.
struct run_tally {
  std::size_t records_delivered = 0;
  std::uint64_t bytes_delivered = 0;
};

run_tally& tally();

// The log line of a batch read to its end.
void log_clean_run();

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
// the ten-outstanding wait or at the end of the batch.
void note_failed_mailer(std::size_t record, const platform::child_end& end);

}  // namespace dovrin

// What dovrin says: its messages on standard error, and the operator's log,
// one line per run plus one per collected mailer that failed.
//
// Owns: the run's tally of what was delivered, which the log lines quote.
// Standard error is unbuffered; every message reaches it before the caller
// goes on. The log never changes what goes to standard error, into the
// postmaster notice or into the exit status: callers and filters match
// their exact text, and a site without a log daemon runs exactly as one
// with it.
//
// Failure: none is reported; a message or log line that cannot be written
// is lost. Nothing here obtains memory, so the "Out of memory" path can log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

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
// the rest went (`saved_name`, in the current directory, or null when
// nothing could be saved), what else went wrong (`trouble`, or null), and
// the status the run ends with.
void log_failed_run(const char* reason, const char* saved_name, const char* trouble, int status);

// Logs a mailer collected by the ten-outstanding wait that failed (a
// non-zero status, or ended by a signal); a mailer that succeeded is not
// logged.
void note_collected_mailer(std::size_t record, const platform::child_end& end);

}  // namespace dovrin

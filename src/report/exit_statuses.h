// The exit statuses of every program in the package, in one place: what
// dovrin tells uuxqt, what dovrin-batch tells the MTA (sysexits.h's own
// numbers, which every MTA reads), and what dovrin-check tells a script.
// The package's shell side takes the wrapper's 75 from the same number
// (debian/spool.sh).
//
// Owns nothing; constants only.
#pragma once

namespace dovrin {

// --- dovrin ------------------------------------------------------------------

// The batch was read to its end and every record handed over.
constexpr int status_delivered = 0;
// The rest of the batch was saved whole and postmaster was told.
constexpr int status_saved_and_reported = 33;
// Anything less: nothing could be saved, the saved file is not whole (a
// write or a read failed), or postmaster could not be told. The caller
// must keep its own copy of the batch.
constexpr int status_not_saved_whole_or_not_reported = 44;

// --- sysexits.h, for the MTA and for uuxqt ------------------------------------

// The command line is wrong (EX_USAGE): nothing was done.
constexpr int status_usage = 64;

// The input can never be carried as it is: the MTA bounces it to its
// sender with the reason (EX_DATAERR).
constexpr int status_data_error = 65;
// Nothing was done that cannot be done again later: the caller keeps what
// it has and tries again (EX_TEMPFAIL).
constexpr int status_try_again_later = 75;

// --- dovrin-batch --------------------------------------------------------------

namespace batch {

// The message is queued (durably), every queued record was handed to uux,
// or the listing is complete. Its failures are the sysexits.h statuses
// above: 65 for a message that can never be carried (bounced), 75 for
// anything that may pass later (the MTA keeps the message; a flush leaves
// the records queued).
constexpr int status_done = 0;

}  // namespace batch

// --- dovrin-check --------------------------------------------------------------

namespace check {

constexpr int status_good = 0;     // everything checked is good
constexpr int status_fault = 1;    // a fault was found
constexpr int status_trouble = 2;  // a usage error, or something could not be read or done

// The worse of two statuses.
constexpr int worse(int a, int b) { return a > b ? a : b; }

}  // namespace check

}  // namespace dovrin

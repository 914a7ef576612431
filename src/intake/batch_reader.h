// The entry routine and the record loop: one batch from standard input,
// record by record, each tested, read whole, handed to a mailer, and kept
// until that mailer is seen to have taken it (delivery/pacing.h).
//
// Owns: the line buffer, the argument vector with its address copies and
// the record in hand (its header line and body, in one piece of memory);
// it lends them to delivery and, on a failure, to the broken-batch store.
// A record whose mailer outlives its pause is handed to the outstanding
// mailers with it, which release it once the mailer's end is known.
// Failure: the first failure of a record goes to the broken-batch store,
// which ends the process; `dovrin_main` itself returns only 0, at the end of
// the input, once every mailer has ended with status 0.
#pragma once

#include <string_view>

#include "delivery/pacing.h"
#include "intake/input_stream.h"

namespace dovrin {

// Tests, reads and delivers one record, the one `pending` names as next,
// whose header line (without its line feed) has been read; `header_line`
// must stay as it is until the call is over, since every report of the
// record quotes it. Returns once the record is handed over or held; on any
// failure, of this record or of an earlier one whose mailer was collected
// failing meanwhile, it saves the broken batch and the process ends.
void process_message(input_stream& in, std::string_view header_line, pending_children& pending);

int dovrin_main(int argc, char** argv);

}  // namespace dovrin

// The entry routine and the record loop: one batch from standard input,
// record by record, each tested, read whole, handed to a mailer and
// released before the next header line is read.
//
// Owns: the line buffer, the argument vector with its address copies and
// the body buffer of the record in hand; it lends them to delivery and, on
// a failure, to the broken-batch store.
// Failure: the first failure of a record goes to the broken-batch store,
// which ends the process; `dovrin_main` itself returns only 0, at the end of
// the input.
#pragma once

#include <string_view>

#include "delivery/pacing.h"
#include "intake/input_stream.h"

namespace dovrin {

// Tests, reads and delivers one record whose header line (without its line
// feed) has been read; `header_line` must stay as it is until the call is
// over, since every report of the record quotes it. Returns only when the
// record was delivered.
void process_message(input_stream& in, std::string_view header_line, pending_children& pending);

int dovrin_main(int argc, char** argv);

}  // namespace dovrin

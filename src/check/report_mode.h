// The report on batches and saved broken batches, the default mode. For each
// input, a summary of the records that check good, the first fault with
// dovrin's reason for it, its record and the offset of its header line,
// the lengths that would have fitted (length_hints.h), and with `verbose`
// one line per good record. All of it goes to standard output; what could
// not be read is said on standard error.
//
// Owns nothing beyond each input while it is checked.
// Failure: the status (report/exit_statuses.h), the worst over all inputs.
#pragma once

#include <string>
#include <vector>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/text_out.h"

namespace dovrin::check {

// `paths` empty: standard input alone.
int report_on_inputs(const std::vector<std::string>& paths, bool verbose);

// "NAME: fault at record 4, header line at offset 2044300: REASON"
void put_fault(text_out& out, const std::string& name, const walk_result& result);

// "NAME: saved batch: Error: REASON"
void put_saved_reason(text_out& out, const std::string& name, std::string_view reason);

// What every mode says on standard error when its input cannot be opened
// ("dovrin-check: NAME: cannot be opened: not readable by you") or reading
// it failed ("... reading failed after N bytes"). Result: status_trouble.
int complain_not_opened(const batch_input& input, const std::string& name);
int complain_reading_failed(const std::string& name, const walk_result& result);

// "dovrin-check: NAME: record N cannot be reached" with the fault before
// it, or "... record N is not there: the batch has K records", each with
// `then` after it ("; nothing written"). Result: status_fault.
int complain_not_reached(const std::string& name, std::size_t record, const walk_result& result,
                         std::string_view then);

}  // namespace dovrin::check

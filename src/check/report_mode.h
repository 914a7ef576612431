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

#include "check/batch_walk.h"
#include "check/text_out.h"

namespace dovrin::check {

// `paths` empty: standard input alone.
int report_on_inputs(const std::vector<std::string>& paths, bool verbose);

// "NAME: fault at record 4, header line at offset 2044300: REASON"
void put_fault(text_out& out, const std::string& name, const walk_result& result);

// "NAME: saved batch: Error: REASON"
void put_saved_reason(text_out& out, const std::string& name, std::string_view reason);

}  // namespace dovrin::check

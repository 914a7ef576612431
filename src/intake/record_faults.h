// The faults intake finds in a record before anything of it is delivered,
// in the texts every report of them uses: the test of a header line as it
// was read (its line feed, a NUL before it), the reason formed for any
// fault of a header line, and the reason for a message that could not be
// read whole. dovrin and dovrin-check both take them from here, so the two
// programs can never judge or name the same record differently.
//
// Owns nothing; the views it gives point into the caller's line.
// Failure: results only; nothing here reads, writes or ends the process.
#pragma once

#include <cstddef>
#include <string_view>

#include "intake/header_line.h"

namespace dovrin {

// The fault text of a header line that has no line feed where it must, or
// a NUL before its line feed.
inline constexpr const char* missing_newline_fault = "missing newline";

// The reason given when a record's message, or the next header line, could
// not be read whole: the input ended inside it, or reading failed.
inline constexpr const char* cannot_read_reason = "Can't read data";

// Judges `line` as read_line stored it (its line feed included when one
// came). Result: null when it has a line feed and no NUL before it, with
// `header_line` the text before the line feed; else missing_newline_fault,
// with `header_line` the bytes to report and keep: the whole of `line`
// when no line feed came, else every byte up to its line feed. A NUL fails
// the line but does not shorten it: what was read past the NUL would
// otherwise be in neither the report nor the rest.
const char* check_line_ending(std::string_view line, std::string_view& header_line);

// "Header line corrupted (" + `fault` + ")", cut to fit `reason`.
void form_header_reason(const char* fault, char (&reason)[reason_text_size]);

}  // namespace dovrin

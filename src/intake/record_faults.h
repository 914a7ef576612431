// The faults intake finds in a record before anything of it is delivered,
// in the texts every report of them uses: the judge of a header line (its
// line feed and a NUL before it, then its fields, then its addresses, in
// that order and nowhere else), the reason formed for any fault of a
// header line, and the reason for a message that could not be read whole.
// dovrin, dovrin-check and a sender about to write a header line all take
// them from here, so no two of them can judge or name the same record
// differently.
//
// Owns nothing; the views it gives point into the caller's line, and the
// address copies belong to the caller's vector.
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

// Judges the end of `line` as read_line stored it (its line feed included
// when one came). Result: null when it has a line feed and no NUL before
// it, with `header_line` the text before the line feed; else
// missing_newline_fault, with `header_line` the bytes to report and keep:
// the whole of `line` when no line feed came, else every byte up to its
// line feed. A NUL fails the line but does not shorten it: what was read
// past the NUL would otherwise be in neither the report nor the rest.
const char* judge_line_ending(std::string_view line, std::string_view& header_line);

// How far a record got through intake's tests. `message` is the body read
// (the input ended inside the message), never a verdict of the judge.
enum class fault_stage {
  none,       // it passed them all
  line,       // no line feed where one must be, or a NUL before it
  fields,     // positions 1 to 13, or nothing after them
  addresses,  // the address split
  message,    // the message could not be read to its announced length
};

struct header_verdict {
  fault_stage stage = fault_stage::none;
  const char* fault = nullptr;  // the fault text; null when sound
};

// Judges a header line given without its line feed, as dovrin's record
// loop does once the line's end is judged: its fields, then its addresses
// (filling `argv`, whose copies it keeps, and writing a split's reason
// into `error_text`, which `fault` then names).
header_verdict judge_header_fields(std::string_view header_line, header_fields& fields,
                                   mailer_argv& argv, char (&error_text)[error_text_size]);

// Judges one header line as a reader takes it from the batch, its line
// feed included when it has one: its end, then as judge_header_fields.
// `header_line` is the text to report (judge_line_ending). A line longer
// than a reader takes is judged as the reader sees it: its first
// max_header_line bytes, with no line feed among them. A sender judges the
// line it is about to write the same way, once it holds no carriage return
// and no byte 26, which a reader's input translation would take out.
header_verdict judge_header_line(std::string_view line, std::string_view& header_line,
                                 header_fields& fields, mailer_argv& argv,
                                 char (&error_text)[error_text_size]);

// "Header line corrupted (" + `fault` + ")", cut to fit `reason`.
void form_header_reason(const char* fault, char (&reason)[reason_text_size]);

}  // namespace dovrin

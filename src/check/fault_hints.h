// After a fault, what can truly be said about it, classified before any
// length is offered, in this order:
//
// - the lengths count carriage returns (counted_returns.h): the sender
//   counted them, nothing here can be mended;
// - the input ends inside a record (its message, or its header line): only
//   the sender has the rest;
// - the bytes from the failed line on hold no record at all: after the
//   last complete record they are not mail, dovrin saves them and nothing
//   is lost; between two records, a header line follows them;
// - the failed line's own length leads to a header line: the length is
//   right and only the line is damaged;
// - otherwise the lengths that would have fitted. Where a record's length
//   does not land on a header line, the next place that fits (a header
//   line whose own length leads on, or the input's end; header_search.h)
//   says what the length should have been: the failed record's own, when
//   its message could not be read whole up to a header line, or its first
//   positions are no header line's; the record before it, when the failed
//   line does not stand where a header line would (a length damaged into
//   other digits shows only at the next record).
//
// Every length offered ends a record exactly where a header line begins or
// where the input ends, never short of one nor past the end. Where the
// checksum fields carry the messages' sums, a length whose message would
// sum to its field says so, and one the sums refute is not offered.
//
// A named file is read once more from its start for this; standard input
// cannot be, so it is looked into through the walk's tail window, and its
// first bytes as they came (batch_input.h), and read on from where the
// walk stopped (an answer that needed more than the window says so).
//
// Owns: a buffer and, for a file, a second stream, while it runs.
// Failure: no hint; a search that cannot read gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/checksums.h"
#include "check/header_search.h"

namespace dovrin::check {

enum class hint_kind {
  returns_counted,      // the lengths count carriage returns
  ends_inside_message,  // the input ends inside a record's message
  ends_inside_line,     // ... inside its header line
  no_record_after,      // bytes after the last complete record, none of it a record
  no_record_between,    // bytes between two records, a header line after them
  length_right,         // the failed line's length leads to a header line
  length,               // the length that would fit
};

enum class checksum_note { none, matches, does_not_match };

struct fault_hint {
  hint_kind kind = hint_kind::length;
  std::size_t record = 0;
  // For `length` and `length_right`: what the line says, when readable,
  // and where the place that fits is.
  bool length_readable = false;
  std::size_t length = 0;
  search_answer where;
  checksum_note checksum = checksum_note::none;
  // For the classes: how many bytes, from which offset; for
  // `returns_counted`, how many records fit with the returns counted.
  std::uint64_t bytes = 0;
  std::uint64_t offset = 0;
  bool lone_line_feed = false;
  bool saved = false;           // the input is a saved batch
  std::size_t good_before = 0;  // records that checked good before the fault
  std::size_t fitting = 0;
  bool fitting_to_the_end = false;
};

std::vector<fault_hint> find_fault_hints(const walk_result& result, batch_input& input,
                                         const tail_window& window, const checksum_tally& sums);

// "record 3 says 2044263 bytes; a header line starts 2044258 bytes after
// it: length 2044258 would fit", "the batch ends inside record 5, 411
// bytes short: ...", and the like.
std::string hint_text(const fault_hint& hint);

}  // namespace dovrin::check

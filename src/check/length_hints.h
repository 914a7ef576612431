// After a fault, the lengths that would have fitted. Where a record's
// length does not land on a header line, the next place that fits (a
// well-formed header line whose own length leads on, or the input's end;
// header_search.h) says what the length should have been:
//
// - the failed record's own length, when its message could not be read
//   whole, or its first positions are no header line's (a length damaged
//   into other bytes);
// - the length of the record before it, when the failed line does not
//   stand where a header line would (its blanks and checksum field out of
//   place), or has no line feed in reach: a length damaged into other
//   digits is seen only at the next record, whose line then starts in the
//   wrong place.
//
// A named file is read once more from its start for this; standard input
// cannot be, so it is looked into through the walk's tail window and read
// on from where the walk stopped (an answer that needed more than the
// window says so).
//
// Owns: a buffer and, for a file, a second stream, while it runs.
// Failure: no hint; a search that cannot read gives none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/header_search.h"

namespace dovrin::check {

struct length_hint {
  std::size_t record = 0;
  bool length_readable = false;
  std::size_t length = 0;  // what its line says, when readable
  search_answer where;
};

std::vector<length_hint> find_length_hints(const walk_result& result, batch_input& input,
                                           const tail_window& window);

// "record 3 says 2044263 bytes; a header line starts 2044258 bytes after
// it: length 2044258 would fit", and the like.
std::string hint_text(const length_hint& hint);

}  // namespace dovrin::check

// Whether a batch's lengths count the carriage returns of its messages.
// dovrin removes every carriage return before it counts, so a sender that
// counted the bytes of a file written with CR LF line ends announces more
// than each message holds, and every record after the first with a CR in
// it is read from the wrong place. Read once more with the returns kept
// and counted, such a batch fits further than it does as dovrin reads it.
//
// Owns: a reading buffer while it runs; the bytes come from the source it
// is given, untranslated.
// Failure: none; a source that cannot be read, or runs out of what it
// kept, leaves the question undecided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dovrin::check {

// What the source has next, untranslated, up to `size` bytes: the count,
// 0 at its end, -1 when reading failed, or -2 when the source kept no
// more of the input than this though the input went on.
using raw_read = std::function<long(char* buffer, std::size_t size)>;

struct returns_walk {
  bool decided = false;             // the source held the whole walk
  std::size_t records_fitting = 0;  // with the returns counted (at least, when undecided)
  bool reached_the_end = false;     // ... every record, to the end of the input
  std::uint64_t returns_in_messages = 0;
};

// Walks the batch from `source` (after a saved batch's first line, when
// `saved`), counting each carriage return of a message as one of its
// bytes, until a record does not fit or the input ends.
returns_walk walk_counting_returns(const raw_read& source, bool saved);

// The verdict: with the returns counted, more records fit than the
// `records_as_read` dovrin reads whole, and there were returns to count
// (known as soon as they have fitted, whether or not the walk was whole).
bool lengths_count_returns(const returns_walk& walk, std::size_t records_as_read);

}  // namespace dovrin::check

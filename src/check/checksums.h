// Whether a batch's checksum fields hold its messages' sums (body_sum.h),
// and which records they then say were damaged on the way. dovrin itself
// compares nothing; a sender of ours fills the field, others may write
// anything there, so the fields are judged by the batch as a whole: a
// mismatch means damage only where the other records match.
//
// Owns: the first few mismatches, for the report; the rest are counted
// only, so the memory stays the same however long the batch.
// Failure: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovrin::check {

struct checksum_mismatch {
  std::size_t record = 0;
  unsigned field = 0;
  std::uint16_t sum = 0;
};

struct checksum_tally {
  static constexpr std::size_t mismatches_kept = 20;
  // As many records whose fields hold something else than their sums, and
  // none that holds its sum: the sender does not fill the field, and the
  // rest of the batch need not be summed (a sum costs more than reading).
  static constexpr std::size_t enough_to_say_unfilled = 8;

  std::size_t records = 0;
  std::size_t matching = 0;
  // Matches that say something: a field of 0000 over a message that sums
  // to 0 (an empty one, say) is what a sender that fills nothing writes too.
  std::size_t telling_matches = 0;
  std::size_t mismatching = 0;
  std::vector<checksum_mismatch> first_mismatches;
  std::size_t not_summed = 0;  // records after the tally said enough
};

void count_checksum(checksum_tally& tally, std::size_t record, unsigned field, std::uint16_t sum);

// Whether the next record's message is still worth summing: not once the
// records so far say the sender does not fill the field.
bool sums_still_wanted(const checksum_tally& tally);

enum class checksum_use {
  nothing_to_judge,  // no whole record
  all_match,
  filled,          // most match: the others were probably damaged on the way
  not_filled,      // none that tells matches: the sender writes something else
  too_few_to_say,  // some match, not most
};

checksum_use judge_checksums(const checksum_tally& tally);

// A field that holds this sum, and not by the chance that a sender of
// zeros meets a message summing to zero.
bool telling_match(unsigned field, std::uint16_t sum);

// The report's lines on them: "checksums: all 4 match", and the like. A
// record in `length_wrong` was read to a length shown wrong by a length
// whose message does sum to its field: its mismatch is the length's, not
// damage of its message.
std::vector<std::string> checksum_lines(const checksum_tally& tally,
                                        const std::vector<std::size_t>& length_wrong = {});

// "1a2b", as the field is written.
std::string checksum_text(unsigned value);

}  // namespace dovrin::check

#include "check/checksums.h"

#include <algorithm>
#include <cstdio>

namespace dovrin::check {

bool telling_match(unsigned field, std::uint16_t sum) { return field == sum && field != 0; }

void count_checksum(checksum_tally& tally, std::size_t record, unsigned field, std::uint16_t sum) {
  ++tally.records;
  if (field == sum) {
    ++tally.matching;
    if (telling_match(field, sum)) ++tally.telling_matches;
    return;
  }
  ++tally.mismatching;
  if (tally.first_mismatches.size() < checksum_tally::mismatches_kept) {
    tally.first_mismatches.push_back({record, field, sum});
  }
}

bool sums_still_wanted(const checksum_tally& tally) {
  return tally.telling_matches > 0 || tally.mismatching < checksum_tally::enough_to_say_unfilled;
}

checksum_use judge_checksums(const checksum_tally& tally) {
  if (tally.records == 0) return checksum_use::nothing_to_judge;
  if (tally.mismatching == 0) return checksum_use::all_match;
  if (tally.telling_matches == 0) return checksum_use::not_filled;
  if (tally.telling_matches > tally.mismatching) return checksum_use::filled;
  return checksum_use::too_few_to_say;
}

std::string checksum_text(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xffffu);
  return text;
}

std::vector<std::string> checksum_lines(const checksum_tally& tally,
                                        const std::vector<std::size_t>& length_wrong) {
  const std::string n = std::to_string(tally.records);
  const std::string k = std::to_string(tally.matching);
  switch (judge_checksums(tally)) {
    case checksum_use::nothing_to_judge:
      return {};
    case checksum_use::all_match:
      return {tally.records == 1 ? "checksums: the one record matches"
                                 : "checksums: all " + n + " match"};
    case checksum_use::not_filled:
      if (tally.records == 1) {
        return {
            "checksums: the one record does not match: the sender does not fill the field, "
            "or its message was damaged"};
      }
      if (tally.not_summed > 0) {
        return {"checksums: none of the first " + n +
                " match: the sender does not fill the field (the other " +
                std::to_string(tally.not_summed) + " were not summed)"};
      }
      return {"checksums: none of " + n + " match: the sender does not fill the field"};
    case checksum_use::too_few_to_say:
      return {"checksums: " + k + " of " + n +
              " match, too few to tell whether the sender fills the field"};
    case checksum_use::filled:
      break;
  }
  std::vector<std::string> lines = {"checksums: " + k + " of " + n + " match"};
  for (const checksum_mismatch& m : tally.first_mismatches) {
    const bool length =
        std::find(length_wrong.begin(), length_wrong.end(), m.record) != length_wrong.end();
    lines.push_back(
        "record " + std::to_string(m.record) + ": its checksum field says " +
        checksum_text(m.field) + ", its message sums to " + checksum_text(m.sum) +
        (length ? ": read to a wrong length, see above" : ": probably damaged in transit"));
  }
  if (tally.mismatching > tally.first_mismatches.size()) {
    lines.push_back(
        "checksums: " + std::to_string(tally.mismatching - tally.first_mismatches.size()) +
        " more records do not match");
  }
  return lines;
}

}  // namespace dovrin::check

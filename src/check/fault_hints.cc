#include "check/fault_hints.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "check/counted_returns.h"
#include "intake/header_line.h"

namespace dovrin::check {

namespace {

constexpr std::size_t piece_size = input_stream::buffer_size;

bool all_settled(const std::vector<next_header_search*>& searches) {
  return std::all_of(searches.begin(), searches.end(),
                     [](const next_header_search* s) { return s->settled(); });
}

// Feeds the searches from `in`, which stands at offset `at`, to the end of
// the input or until they are settled. False when reading failed.
bool feed_from(input_stream& in, std::uint64_t at, const std::vector<next_header_search*>& searches,
               char* buffer) {
  while (!all_settled(searches)) {
    const std::size_t got = read_bytes(in, buffer, piece_size);
    if (got == 0) break;
    for (next_header_search* s : searches) s->feed(at, buffer, got);
    at += got;
  }
  if (in.failed) return false;
  for (next_header_search* s : searches) s->input_ended();
  return true;
}

bool search_file(const std::string& path, const std::vector<next_header_search*>& searches,
                 std::uint64_t from, char* buffer) {
  batch_input again(path.c_str());
  if (!again.opened()) return false;
  std::uint64_t at = 0;
  while (at < from) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, from - at));
    const std::size_t got = read_bytes(again.stream(), buffer, want);
    if (got == 0) return false;  // the file changed under us
    at += got;
  }
  return feed_from(again.stream(), at, searches, buffer);
}

bool search_standard_input(input_stream& in, const tail_window& window,
                           const std::vector<next_header_search*>& searches, std::uint64_t from,
                           char* buffer) {
  window.bytes_from(from, [&](std::uint64_t at, const char* data, std::size_t count) {
    for (next_header_search* s : searches) s->feed(at, data, count);
  });
  return feed_from(in, window.end(), searches, buffer);
}

// What the sums say of a message that would end at `where`: confirmed by
// a field that holds its sum, refuted only where the batch's fields are
// known to hold sums.
checksum_note note_for(unsigned field, const search_answer& where, bool sums_in_use) {
  if (!where.sum_known) return checksum_note::none;
  if (telling_match(field, where.sum)) return checksum_note::matches;
  return sums_in_use ? checksum_note::does_not_match : checksum_note::none;
}

fault_hint length_hint(std::size_t record, bool readable, std::size_t length,
                       const search_answer& where, checksum_note note) {
  fault_hint hint;
  hint.kind = hint_kind::length;
  hint.record = record;
  hint.length_readable = readable;
  hint.length = length;
  hint.where = where;
  hint.checksum = note;
  return hint;
}

}  // namespace

std::vector<fault_hint> find_fault_hints(const walk_result& result, batch_input& input,
                                         const tail_window& window, const checksum_tally& sums) {
  // A line that reached the judge's address split stands where it should
  // and says what it should up to its addresses: nothing to find.
  if (!result.faulty() || result.stage == fault_stage::addresses) return {};
  const std::size_t record = result.fault_record;

  // Before anything is searched: counted with its returns, does the batch
  // fit further? Then every length after the first return is off, and no
  // single length is what is wrong.
  const returns_walk counted = walk_counting_returns(input.raw_again(), result.saved);
  if (lengths_count_returns(counted, result.good_records)) {
    fault_hint hint;
    hint.kind = hint_kind::returns_counted;
    hint.record = record;
    hint.fitting = counted.records_fitting;
    hint.fitting_to_the_end = counted.decided && counted.reached_the_end;
    return {hint};
  }

  next_header_search own_search(result.fault_message_start);
  next_header_search previous_search(result.previous_message_start);
  std::vector<next_header_search*> searches = {&own_search};
  std::uint64_t from = result.fault_message_start;
  if (result.has_previous) {
    searches.push_back(&previous_search);
    from = std::min(from, result.previous_message_start);
  }
  std::unique_ptr<char[]> buffer(new char[piece_size]);
  const bool searched =
      input.is_standard_input()
          ? search_standard_input(input.stream(), window, searches, from, buffer.get())
          : search_file(input.name(), searches, from, buffer.get());
  if (!searched) return {};
  const search_answer own = own_search.answer();
  const search_answer previous = result.has_previous ? previous_search.answer() : search_answer{};

  const checksum_use use = judge_checksums(sums);
  const bool sums_in_use = use == checksum_use::all_match || use == checksum_use::filled;
  std::vector<fault_hint> hints;

  if (result.stage == fault_stage::message) {
    const checksum_note note = note_for(result.fault_checksum_field, own, sums_in_use);
    // A header line inside what arrived, or a message whose sum says it is
    // whole: the length is what is wrong. Otherwise the message was cut.
    if (own.found && (!own.at_end || note == checksum_note::matches) &&
        note != checksum_note::does_not_match) {
      hints.push_back(length_hint(record, true, result.fault_length, own, note));
    } else {
      fault_hint hint;
      hint.kind = hint_kind::ends_inside_message;
      hint.record = record;
      hint.bytes = result.fault_length - result.fault_arrived;
      hints.push_back(hint);
    }
    return hints;
  }

  const std::uint64_t line_bytes = result.fault_message_start - result.fault_offset;
  fault_hint here;
  here.record = record;
  here.offset = result.fault_offset;
  here.saved = result.saved;
  here.good_before = result.good_records;
  if (result.line_ended_with_input) {
    // A last line without its line feed: a header line cut short by the
    // end of the input, or bytes that begin no record.
    here.kind = begins_like_header_line(result.fault_line) ? hint_kind::ends_inside_line
                                                           : hint_kind::no_record_after;
    here.bytes = line_bytes;
    return {here};
  }

  std::size_t length = 0;
  const bool readable = read_length_field(result.fault_line, length);
  unsigned field = 0;
  const bool aligned = aligned_as_header_line(result.fault_line, &field);
  if (readable && own.found && own.distance == length) {
    here.kind = hint_kind::length_right;
    here.length_readable = true;
    here.length = length;
    here.where = own;
    return {here};
  }
  // The record before it: its length leads here, so it is right unless
  // this line stands where no header line would; and not where its sum
  // says it is right.
  const bool previous_right =
      (result.previous_summed &&
       telling_match(result.previous_checksum_field, result.previous_sum)) ||
      (previous.found && previous.distance == result.previous_length);
  auto previous_hint = [&]() {
    if (!result.has_previous || !previous.found || previous_right || aligned) return;
    const checksum_note note = note_for(result.previous_checksum_field, previous, sums_in_use);
    if (note == checksum_note::does_not_match) return;
    hints.push_back(length_hint(record - 1, true, result.previous_length, previous, note));
  };

  if (!readable && !aligned && own.found && own.at_end) {
    here.kind = hint_kind::no_record_after;
    here.bytes = line_bytes + own.distance;
    here.lone_line_feed = here.bytes == 1 && result.fault_line.empty();
    hints.push_back(here);
    // Only a sum can say these bytes are the end of the last message.
    if (result.has_previous && previous.found && !previous_right &&
        note_for(result.previous_checksum_field, previous, sums_in_use) == checksum_note::matches) {
      hints.push_back(
          length_hint(record - 1, true, result.previous_length, previous, checksum_note::matches));
    }
    return hints;
  }
  const bool stray = !readable && !aligned && own.found && !own.at_end && own.distance == 0;
  if (stray) {
    here.kind = hint_kind::no_record_between;
    here.bytes = line_bytes;
    here.lone_line_feed = result.fault_line.empty();
    hints.push_back(here);
  }
  // Its own length, damaged into other bytes: only for a line whose first
  // positions are not a header line's.
  if (result.stage == fault_stage::fields && !(readable && aligned) && own.found && !stray) {
    const checksum_note note = aligned ? note_for(field, own, sums_in_use) : checksum_note::none;
    if (note != checksum_note::does_not_match) {
      hints.push_back(length_hint(record, readable, length, own, note));
    }
  }
  previous_hint();
  return hints;
}

namespace {

std::string bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

const char* nothing_lost(bool saved, bool one) {
  if (saved) return one ? "nothing in it is mail" : "nothing in them is mail";
  return one ? "dovrin will save it and tell postmaster, nothing is lost"
             : "dovrin will save them and tell postmaster, nothing is lost";
}

}  // namespace

std::string hint_text(const fault_hint& hint) {
  const std::string record = "record " + std::to_string(hint.record);
  switch (hint.kind) {
    case hint_kind::returns_counted:
      return "the lengths appear to count carriage returns, which dovrin removes: the sender "
             "counted them (counted with them, " +
             (hint.fitting_to_the_end
                  ? std::string(hint.fitting == 1
                                    ? "the one record fits"
                                    : "all " + std::to_string(hint.fitting) + " records fit")
                  : "the first " + std::to_string(hint.fitting) +
                        (hint.fitting == 1 ? " record fits" : " records fit")) +
             ")";
    case hint_kind::ends_inside_message:
      return "the batch ends inside " + record + ", " + bytes(hint.bytes) +
             " short: only the sender has the rest; nothing can be mended here";
    case hint_kind::ends_inside_line:
      return "the batch ends inside the header line of " + record +
             ": only the sender has the rest; nothing can be mended here";
    case hint_kind::no_record_after: {
      const std::string what = hint.lone_line_feed ? "a lone line feed" : bytes(hint.bytes);
      const std::string where =
          hint.good_before > 0 ? " after the last complete record: " : ", and no record before: ";
      return what + where + "not a record; " + nothing_lost(hint.saved, hint.lone_line_feed);
    }
    case hint_kind::no_record_between:
      return hint.lone_line_feed
                 ? "the lone line feed at offset " + std::to_string(hint.offset) +
                       " is not a record, and a header line follows it"
                 : "the " + bytes(hint.bytes) + " at offset " + std::to_string(hint.offset) +
                       " are not a record, and a header line follows them";
    case hint_kind::length_right:
      return record + " says " + bytes(hint.length) + ", and " +
             (hint.where.at_end ? "the input ends " : "a header line starts ") +
             bytes(hint.where.distance) +
             " after it: the length is right; only the line is damaged";
    case hint_kind::length:
      break;
  }
  std::string text = record;
  text +=
      hint.length_readable ? " says " + bytes(hint.length) : std::string(" has no readable length");
  text += hint.where.at_end ? "; the input ends " : "; a header line starts ";
  text += bytes(hint.where.distance) + " after it: length " + std::to_string(hint.where.distance) +
          " would fit";
  if (hint.checksum == checksum_note::matches) text += ", and its checksum then matches";
  if (hint.checksum == checksum_note::does_not_match) text += ", but its checksum would not match";
  if (hint.where.partial) {
    text += " (standard input: only its last " + std::to_string(tail_window::size) +
            " bytes could be searched again)";
  }
  return text;
}

}  // namespace dovrin::check

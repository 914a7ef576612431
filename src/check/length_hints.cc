#include "check/length_hints.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "intake/header_line.h"

namespace dovrin::check {

namespace {

constexpr std::size_t piece_size = input_stream::buffer_size;

// Positions 1 to 13 sound: whatever is wrong with the line is after them.
bool leading_fields_sound(std::string_view line) {
  std::size_t length = 0;
  return read_length_field(line, length) && aligned_as_header_line(line);
}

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

}  // namespace

std::vector<length_hint> find_length_hints(const walk_result& result, batch_input& input,
                                           const tail_window& window) {
  bool own = false;
  bool previous = false;
  switch (result.stage) {
    case fault_stage::message:
      own = true;
      break;
    case fault_stage::fields:
      own = !leading_fields_sound(result.fault_line);
      // A line that stands where a header line should is one, its length
      // damaged; one that does not may start where a wrong length led.
      previous = own && !aligned_as_header_line(result.fault_line);
      break;
    case fault_stage::line:
      // A last line cut short by the end of the input is just that.
      previous = !result.line_ended_with_input;
      break;
    case fault_stage::none:
    case fault_stage::addresses:
      break;
  }
  previous = previous && result.has_previous;
  if (!own && !previous) return {};

  next_header_search own_search(result.fault_message_start);
  next_header_search previous_search(result.previous_message_start);
  std::vector<next_header_search*> searches;
  if (own) searches.push_back(&own_search);
  if (previous) searches.push_back(&previous_search);
  std::uint64_t from = result.fault_message_start;
  if (previous) from = std::min(from, result.previous_message_start);

  std::unique_ptr<char[]> buffer(new char[piece_size]);
  const bool searched =
      input.is_standard_input()
          ? search_standard_input(input.stream(), window, searches, from, buffer.get())
          : search_file(input.name(), searches, from, buffer.get());
  if (!searched) return {};

  std::vector<length_hint> hints;
  if (own && own_search.answer().found) {
    length_hint hint;
    hint.record = result.fault_record;
    hint.where = own_search.answer();
    if (result.stage == fault_stage::message) {
      hint.length_readable = true;
      hint.length = result.fault_length;
    } else {
      hint.length_readable = read_length_field(result.fault_line, hint.length);
    }
    // A length that already reaches the place is not what is wrong; nor is
    // a line that stands where no header line would, with one right after
    // it: that line is a stray one, not a header line with its length
    // damaged.
    const bool fits_already = hint.length_readable && hint.length == hint.where.distance;
    const bool stray_line = result.stage == fault_stage::fields && hint.where.distance == 0 &&
                            !aligned_as_header_line(result.fault_line);
    if (!fits_already && !stray_line) hints.push_back(hint);
  }
  if (previous && previous_search.answer().found) {
    length_hint hint;
    hint.record = result.fault_record - 1;
    hint.length_readable = true;
    hint.length = result.previous_length;
    hint.where = previous_search.answer();
    hints.push_back(hint);
  }
  return hints;
}

namespace {

std::string bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

std::string hint_text(const length_hint& hint) {
  std::string text = "record " + std::to_string(hint.record);
  text +=
      hint.length_readable ? " says " + bytes(hint.length) : std::string(" has no readable length");
  text += hint.where.at_end ? "; the input ends " : "; a header line starts ";
  text += bytes(hint.where.distance) + " after it: length " + std::to_string(hint.where.distance) +
          " would fit";
  if (hint.where.partial) {
    text += " (standard input: only its last " + std::to_string(tail_window::size) +
            " bytes could be searched again)";
  }
  return text;
}

}  // namespace dovrin::check

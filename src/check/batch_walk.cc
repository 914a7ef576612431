#include "check/batch_walk.h"

#include <algorithm>
#include <cstring>

#include "intake/body_sum.h"
#include "intake/record_faults.h"
#include "recovery/broken_batch.h"

namespace dovrin::check {

// end_ counts every byte ever kept, so its remainder by size is the write position in a ring. A
// piece stops at the ring's edge, so got may be less than want: with size 262144, end_ at 262140
// and want 10, got is 4; after keep(4) the next call starts at 0 and has room for the other 6.
char* tail_window::room(std::size_t want, std::size_t& got) {
  const std::size_t at = static_cast<std::size_t>(end_ % size);
  got = std::min(want, size - at);
  return bytes_.get() + at;
}

void tail_window::append(const char* data, std::size_t count) {
  while (count > 0) {
    std::size_t got = 0;
    char* into = room(count, got);
    std::memcpy(into, data, got);
    keep(got);
    data += got;
    count -= got;
  }
}

void tail_window::bytes_from(
    std::uint64_t from,
    const std::function<void(std::uint64_t at, const char* data, std::size_t count)>& piece) const {
  // Bytes before start() have been overwritten in the ring, so an older offset is moved up.
  from = std::max(from, start());
  while (from < end_) {
    const std::size_t at = static_cast<std::size_t>(from % size);
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(end_ - from, size - at));
    piece(from, bytes_.get() + at, count);
    from += count;
  }
}

namespace {

// Large enough that a message costs few reads, small enough to stay flat.
constexpr std::size_t message_piece_size = input_stream::buffer_size;

std::size_t count_addresses(const mailer_argv& argv) {
  // Entry 0 is not counted: with entries 1 and 2 set and entry 3 null, n ends at 2.
  std::size_t n = 0;
  while (n + 1 < mailer_argv_room && argv.entry[n + 1] != nullptr) ++n;
  return n;
}

}  // namespace

bool is_saved_reason_line(std::string_view line) {
  // The strict size test leaves at least the line feed after the prefix, so the reason's length,
  // worked out in walk_batch, cannot go below zero.
  return line.size() > saved_reason_prefix.size() && line.back() == '\n' &&
         line.substr(0, saved_reason_prefix.size()) == saved_reason_prefix;
}

walk_result walk_batch(input_stream& in, tail_window* window, const walk_hooks& hooks) {
  walk_result result;
  bool copying = false;
  auto give = [&](const char* data, std::size_t count) {
    if (!copying || result.copy_refused || count == 0) return;
    if (!hooks.copy(data, count)) {
      result.copy_refused = true;
      return;
    }
    result.bytes_copied += count;
  };
  // Every message goes through the window, or the walk's own buffer, in
  // pieces: it is never all in memory at once.
  const bool bytes_wanted =
      static_cast<bool>(hooks.sum_record) || static_cast<bool>(hooks.on_message_bytes);
  bool summing = false;
  std::unique_ptr<char[]> own_buffer;
  if (window == nullptr && (bytes_wanted || hooks.copy_from != 0)) {
    own_buffer.reset(new char[message_piece_size]);
  }
  std::size_t record_number = 0;
  body_sum sum;
  auto read_piece = [&](std::size_t want) {
    std::size_t room = 0;
    char* into = nullptr;
    if (window != nullptr) {
      into = window->room(want, room);
    } else {
      into = own_buffer.get();
      room = std::min(want, message_piece_size);
    }
    const std::size_t got = read_bytes(in, into, room);
    if (window != nullptr) window->keep(got);
    result.bytes_read += got;
    give(into, got);
    if (got > 0) {
      if (summing) add_to_body_sum(sum, into, got);
      if (hooks.on_message_bytes) hooks.on_message_bytes(record_number, into, got);
    }
    return got;
  };
  // Reads a message: the bytes that arrived.
  auto read_message = [&](std::size_t length) {
    sum = body_sum{};
    std::size_t left = length;
    if (window == nullptr && !summing && !hooks.on_message_bytes && !copying) {
      const std::size_t passed = skip_bytes(in, left);
      result.bytes_read += passed;
      return passed;
    }
    while (left > 0) {
      const std::size_t got_now = read_piece(left);
      left -= got_now;
      if (got_now == 0) break;
    }
    return length - left;
  };

  char line[header_line_buffer_size];
  line_read got = read_line(in, line, max_header_line);
  if (got.status == line_status::line && is_saved_reason_line(std::string_view(line, got.length))) {
    result.saved = true;
    result.saved_reason.assign(line + saved_reason_prefix.size(),
                               got.length - saved_reason_prefix.size() - 1);
    if (window != nullptr) window->append(line, got.length);
    result.bytes_read += got.length;
    result.batch_start = result.bytes_read;
    if (hooks.on_saved_reason) hooks.on_saved_reason(result.saved_reason);
    got = read_line(in, line, max_header_line);
  }

  // A single record goes only once its line has passed; a cut to the end
  // takes the failed line as well.
  const bool to_the_end = hooks.copy_through == 0;
  mailer_argv argv;
  for (std::size_t number = 1; got.status != line_status::end; ++number) {
    record_number = number;
    const std::uint64_t offset = result.bytes_read;
    if (number == hooks.copy_from) {
      copying = true;
      result.copy_reached = true;
    }
    if (window != nullptr) window->append(line, got.length);
    result.bytes_read += got.length;
    if (got.status == line_status::failure) {
      if (to_the_end) give(line, got.length);
      result.read_failed = true;
      break;
    }

    std::string_view header_line;
    header_fields fields;
    char error_text[error_text_size] = {};
    const header_verdict verdict = judge_header_line(std::string_view(line, got.length),
                                                     header_line, fields, argv, error_text);
    const fault_stage stage = verdict.stage;
    if (stage != fault_stage::none) {
      if (to_the_end) give(line, got.length);
      char reason[reason_text_size];
      form_header_reason(verdict.fault, reason);
      result.stage = stage;
      result.reason = reason;
      result.fault_record = number;
      result.fault_offset = offset;
      result.fault_line.assign(header_line.data(), header_line.size());
      result.line_ended_with_input = stage == fault_stage::line && line[got.length - 1] != '\n' &&
                                     got.length < max_header_line && in.ended;
      result.fault_message_start = result.bytes_read;
      break;
    }
    give(line, got.length);

    summing = hooks.sum_record && hooks.sum_record(number);
    const std::size_t arrived = read_message(fields.length);
    if (arrived < fields.length) {
      if (in.failed) {
        result.read_failed = true;
      } else {
        result.stage = fault_stage::message;
        result.reason = cannot_read_reason;
        result.fault_record = number;
        result.fault_offset = offset;
        result.fault_line.assign(header_line.data(), header_line.size());
        result.fault_message_start = offset + got.length;
        result.fault_length = fields.length;
        result.fault_arrived = arrived;
        result.fault_checksum_field = fields.checksum;
      }
      break;
    }

    record_facts facts;
    facts.number = number;
    facts.offset = offset;
    facts.length = fields.length;
    facts.addresses = count_addresses(argv);
    if (facts.addresses > 0) facts.first_address = argv.entry[1];
    facts.header_line = header_line;
    facts.address_text = fields.addresses;
    facts.checksum_field = fields.checksum;
    facts.summed = summing;
    facts.message_sum = sum.value;
    ++result.good_records;
    result.message_bytes += fields.length;
    result.addresses += facts.addresses;
    result.has_previous = true;
    result.previous_message_start = offset + got.length;
    result.previous_length = fields.length;
    result.previous_checksum_field = fields.checksum;
    result.previous_summed = summing;
    result.previous_sum = sum.value;
    if (hooks.on_good_record) hooks.on_good_record(facts);
    if (number == hooks.copy_through) copying = false;
    if (number == hooks.stop_after) {
      result.stopped = true;
      break;
    }
    got = read_line(in, line, max_header_line);
  }

  // A cut goes on to the end of the input, whatever it holds.
  if (copying && to_the_end && !result.read_failed) {
    record_number = 0;
    summing = false;
    while (!result.copy_refused && read_piece(tail_window::size) > 0) {
    }
    if (in.failed) result.read_failed = true;
  }
  return result;
}

}  // namespace dovrin::check

// Walking a batch as dovrin reads it, delivering nothing: record by
// record, each header line read and judged by intake's own judge
// (intake/record_faults.h), each message read to its announced length, up
// to the first fault, which is named by the reason dovrin would give it.
//
// The walk reads through an input stream, so it sees exactly the bytes
// dovrin sees: carriage returns removed, nothing from a byte 26 on. Every
// offset and count here is of those bytes. An input whose first line
// begins "Error: " is a saved broken batch: that line is recognised, its
// reason kept, and it is not taken as part of the batch (its bytes still
// count in the offsets, which are the file's own).
//
// Owns: nothing; the stream and the window are the caller's. Every message
// is read into the tail window a piece at a time (which then holds the
// last bytes read), or, without a window, into a buffer of the walk's own
// when its bytes are wanted, else passed over in the stream's own buffer:
// the walk needs the same memory whatever the size of the batch.
// Failure: in the result (a fault of the batch, a failed read, a copy that
// stopped); nothing is thrown and nothing ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intake/header_line.h"
#include "intake/input_stream.h"
#include "intake/record_faults.h"

namespace dovrin::check {

// The last bytes a walk read, in the order of the stream.
class tail_window {
 public:
  static constexpr std::size_t size = std::size_t{256} * 1024;

  tail_window() : bytes_(new char[size]) {}

  // The stream offset one past the last byte kept, and of the first kept.
  std::uint64_t end() const { return end_; }
  std::uint64_t start() const { return end_ > size ? end_ - size : 0; }

  // Room for the stream's next bytes at the window's end: at most `want`
  // bytes, `got` of them. Bytes read into it count once `keep` says so.
  char* room(std::size_t want, std::size_t& got);
  void keep(std::size_t count) { end_ += count; }
  void append(const char* data, std::size_t count);

  // Hands the bytes from offset `from` (at least start()) to end() to
  // `piece`, in order, in at most two pieces.
  void bytes_from(std::uint64_t from,
                  const std::function<void(std::uint64_t at, const char* data, std::size_t count)>&
                      piece) const;

 private:
  std::unique_ptr<char[]> bytes_;
  std::uint64_t end_ = 0;
};

// A record that checked good.
struct record_facts {
  std::size_t number = 0;    // 1 for the batch's first
  std::uint64_t offset = 0;  // of its header line
  std::size_t length = 0;    // of its message
  std::size_t addresses = 0;
  std::string_view first_address;  // empty when it has none
  std::string_view header_line;    // without its line feed
  std::string_view address_text;   // the line from position 14 on
  unsigned checksum_field = 0;     // what its checksum field holds
  bool summed = false;             // its message was summed: message_sum holds
  std::uint16_t message_sum = 0;
};

struct walk_hooks {
  // The reason of a saved batch's first line, once it is read.
  std::function<void(std::string_view reason)> on_saved_reason;
  // Every record that checked good, once its message is read.
  std::function<void(const record_facts&)> on_good_record;
  // Every message's bytes in order, a piece at a time, with its record's
  // number, before that record is reported good (or, for a message cut
  // short, before the walk ends at it).
  std::function<void(std::size_t record, const char* data, std::size_t count)> on_message_bytes;
  // Asked before each record's message is read: whether its sum is to be
  // formed (body_sum.h) and reported with it. Null: no sums.
  std::function<bool(std::size_t record)> sum_record;
  // From record `copy_from` on (0: never), every byte from that record's
  // header line to the end of the input, a fault and all after it
  // included, goes to `copy` in order; `copy` returns false when it takes
  // no more, and is given nothing after that. With `copy_through` (0: to
  // the end), only the records up to that one go, each header line only
  // once it has passed the judge.
  std::size_t copy_from = 0;
  std::size_t copy_through = 0;
  std::function<bool(const char* data, std::size_t count)> copy;
  // The walk ends once this record (0: none) has checked good.
  std::size_t stop_after = 0;
};

struct walk_result {
  bool saved = false;             // the input is a saved broken batch
  std::string saved_reason;       // its first line after "Error: ", without the line feed
  std::uint64_t batch_start = 0;  // the offset of the first record

  std::size_t good_records = 0;
  std::uint64_t message_bytes = 0;
  std::uint64_t addresses = 0;
  std::uint64_t bytes_read = 0;  // all that was read, the first line included
  bool read_failed = false;      // reading failed: nothing from there on was judged
  bool stopped = false;          // the walk ended after hooks.stop_after

  // The first fault: dovrin's reason, the record, the offset of its
  // header line, that line as read (up to its line feed), and where the
  // record's message begins (after the line).
  fault_stage stage = fault_stage::none;
  std::string reason;
  std::size_t fault_record = 0;
  std::uint64_t fault_offset = 0;
  std::string fault_line;
  bool line_ended_with_input = false;  // the failed line was cut short by the input's end
  std::uint64_t fault_message_start = 0;
  // For a message fault: the announced length, what arrived of it and the
  // line's checksum field.
  std::size_t fault_length = 0;
  std::size_t fault_arrived = 0;
  unsigned fault_checksum_field = 0;

  // The last good record, when there is one: where its message began, the
  // length its line announced, its checksum field and its sum (when it was
  // summed).
  bool has_previous = false;
  std::uint64_t previous_message_start = 0;
  std::size_t previous_length = 0;
  unsigned previous_checksum_field = 0;
  bool previous_summed = false;
  std::uint16_t previous_sum = 0;

  bool copy_reached = false;  // the record to copy from was there
  bool copy_refused = false;  // `copy` stopped taking bytes
  std::uint64_t bytes_copied = 0;

  bool faulty() const { return stage != fault_stage::none; }
};

// True when `line`, as read_line stored it (its line feed included), is a
// saved batch's first line: the reason dovrin put before the rest it kept,
// whole up to its line feed.
bool is_saved_reason_line(std::string_view line);

// `window` may be null: the messages are then read a piece at a time into
// the walk's own buffer (or passed over, when nobody wants their bytes),
// and no tail is kept.
walk_result walk_batch(input_stream& in, tail_window* window, const walk_hooks& hooks);

}  // namespace dovrin::check

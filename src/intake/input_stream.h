// The input stream: the one buffered reader over standard input through
// which header lines, bodies and, after a failure, the rest of the batch are
// read, so that nothing taken into the buffer is ever lost between them.
//
// Translation, applied to every byte before anyone sees it: every carriage
// return (13) is removed, and the first byte 26 ends the input for good. All
// counts of the batch format refer to the translated bytes.
//
// Owns: its buffer. Reads standard input through the platform layer, or
// the source it is given (a file dovrin-check names), through exactly the
// same translation; the source's own object stays its owner's.
// Failure: a failed read is sticky; from then on the stream yields nothing,
// and the callers learn of it from `failed` or from a line read's status.
#pragma once

#include <cstddef>

namespace dovrin {

// Reads what the source has next, up to `size` bytes, untranslated: as
// platform::read_standard_input does, the count (>0), 0 at the end of the
// input, -1 when reading failed.
using read_source_function = long (*)(void* context, char* buffer, std::size_t size);

struct input_stream {
  static constexpr std::size_t buffer_size = std::size_t{64} * 1024;
  // Requests at least this large, met while the buffer is empty, are read
  // straight into the caller's memory: a 10 MB body is not copied twice.
  static constexpr std::size_t direct_read_size = std::size_t{16} * 1024;

  char buffer[buffer_size];
  std::size_t next = 0;  // first byte not yet handed out
  std::size_t end = 0;   // one past the last translated byte in the buffer
  bool ended = false;    // the source ended, or byte 26 was met
  bool failed = false;   // reading the source failed
  // Null: standard input.
  read_source_function source = nullptr;
  void* source_context = nullptr;
};

// The byte that ends the input for good (Ctrl-Z); a reader that keeps the
// carriage returns to count them still stops here.
inline constexpr unsigned char end_of_input_byte = 26;

// Removes every carriage return from `data` in place and cuts it at the
// first byte 26, setting `stop` then. Result: the translated length.
std::size_t translate_input(char* data, std::size_t size, bool& stop);

enum class line_status { line, end, failure };

struct line_read {
  line_status status;
  std::size_t length;  // bytes stored, the line feed included when it came
};

// Reads up to and including the first line feed, at most `limit` bytes,
// into `line`. A longer line yields its first `limit` bytes and leaves the
// rest in the stream. `end` means nothing was left; `failure` means reading
// failed, and `length` is what had arrived of the line before it did.
line_read read_line(input_stream& in, char* line, std::size_t limit);

// Reads exactly `count` bytes unless the input ends or reading fails first.
// Result: the number of bytes stored.
std::size_t read_bytes(input_stream& in, char* data, std::size_t count);

// Passes over exactly `count` bytes, as read_bytes would read them, unless
// the input ends or reading fails first; they go through the stream's own
// buffer and nowhere else. Result: the number of bytes passed over.
std::size_t skip_bytes(input_stream& in, std::size_t count);

}  // namespace dovrin

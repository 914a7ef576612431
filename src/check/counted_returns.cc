#include "check/counted_returns.h"

#include <memory>
#include <string>
#include <string_view>

#include "check/batch_walk.h"
#include "delivery/mailer_argv.h"
#include "intake/header_line.h"
#include "intake/input_stream.h"
#include "intake/record_faults.h"

namespace dovrin::check {

namespace {

constexpr std::size_t piece_size = std::size_t{64} * 1024;

// The source's bytes one at a time from a buffer: a byte 26 ends them, as
// it ends dovrin's input.
class raw_bytes {
 public:
  explicit raw_bytes(const raw_read& source) : source_(source), buffer_(new char[piece_size]) {}

  // The next byte, or -1 at the end (or where the source kept no more).
  int next() {
    if (next_ == end_ && !fill()) return -1;
    const unsigned char c = static_cast<unsigned char>(buffer_[next_++]);
    if (c == end_of_input_byte) {
      ended_ = true;
      next_ = end_;
      return -1;
    }
    return c;
  }
  bool undecided() const { return undecided_; }

 private:
  bool fill() {
    if (ended_) return false;
    const long got = source_(buffer_.get(), piece_size);
    if (got <= 0) {
      ended_ = true;
      undecided_ = got < 0;
      return false;
    }
    next_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
  const raw_read& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool undecided_ = false;
};

// A line up to its line feed, its carriage returns taken out as a reader
// takes them out (a header line's returns were never counted by anyone).
// False at the end of the input before any byte.
bool read_raw_line(raw_bytes& in, std::string& line) {
  line.clear();
  for (int c; (c = in.next()) >= 0;) {
    if (c == '\r') continue;
    line += static_cast<char>(c);
    if (c == '\n' || line.size() == max_header_line) return true;
  }
  return !line.empty();
}

}  // namespace

returns_walk walk_counting_returns(const raw_read& source, bool saved) {
  returns_walk walk;
  raw_bytes in(source);
  std::string line;
  bool first = true;
  for (;;) {
    if (!read_raw_line(in, line)) {
      walk.reached_the_end = !in.undecided();
      break;
    }
    if (first && saved && is_saved_reason_line(line)) {
      first = false;
      continue;
    }
    first = false;
    std::string_view header_line;
    header_fields fields;
    mailer_argv argv;
    char error_text[error_text_size] = {};
    if (judge_header_line(line, header_line, fields, argv, error_text).stage != fault_stage::none) {
      break;
    }
    std::size_t left = fields.length;
    for (int c; left > 0 && (c = in.next()) >= 0; --left) {
      if (c == '\r') ++walk.returns_in_messages;
    }
    if (left > 0) break;
    ++walk.records_fitting;
  }
  walk.decided = !in.undecided();
  return walk;
}

bool lengths_count_returns(const returns_walk& walk, std::size_t records_as_read) {
  return walk.returns_in_messages > 0 && walk.records_fitting > records_as_read;
}

}  // namespace dovrin::check

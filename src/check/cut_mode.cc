/*
 * Makes one walk over the batch serve both to check it and to copy it, then turns the walk's
 * result into a complaint and an exit status. The walk hands its bytes to a hook, which gathers
 * them in a 64 KiB buffer in front of standard output. The verdicts are taken only after the last
 * flush, in a fixed order: reading, writing, record not reached, fault.
 */
#include "check/cut_mode.h"

#include <algorithm>
#include <memory>
#include <string>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/check_mode.h"
#include "check/text_out.h"
#include "platform/streams.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

namespace {

// Standard output in pieces of a useful size, whatever the size of the
// pieces the walk hands over (a header line at a time, among others).
class output_pieces {
 public:
  bool write(const char* data, std::size_t count) {
    // What is held goes out first, or the large piece would overtake it. Past this line a piece
    // always fits an emptied buffer: with 65000 bytes held, 1000 more exceed 65536, so the 65000
    // are written and the 1000 start afresh.
    if (count >= capacity) return flush() && put(data, count);
    if (used_ + count > capacity && !flush()) return false;
    std::copy(data, data + count, buffer_.get() + used_);
    used_ += count;
    return true;
  }
  bool flush() {
    const bool whole = put(buffer_.get(), used_);
    // Emptied even when the write failed: those bytes are not tried again, so the false returned
    // here is the only trace of them.
    used_ = 0;
    return whole;
  }

 private:
  static constexpr std::size_t capacity = std::size_t{64} * 1024;
  static bool put(const char* data, std::size_t count) {
    // A short write counts as a failure.
    return platform::write_standard_output(data, count) == count;
  }
  std::unique_ptr<char[]> buffer_{new char[capacity]};
  std::size_t used_ = 0;
};

}  // namespace

int cut_from_record(const char* path, std::size_t first_record) {
  text_out complaints(stream::error);
  batch_input input(path);
  const std::string name = escaped(input.name());
  if (!input.opened()) {
    complaints.put("dovrin-check: ").put(name).put(": cannot be opened").end_line();
    return status_trouble;
  }
  tail_window window;
  output_pieces output;
  walk_hooks hooks;
  hooks.copy_from = first_record;
  hooks.copy = [&](const char* data, std::size_t count) { return output.write(data, count); };
  const walk_result result = walk_batch(input.stream(), &window, hooks);
  // Nothing flushes on destruction, so without this call the tail still in the buffer would be
  // lost. After a refused copy it is skipped.
  const bool written = !result.copy_refused && output.flush();

  if (result.read_failed) {
    complaints.put("dovrin-check: ").put(name).put(": reading failed after ");
    complaints.put_number(result.bytes_read).put(" bytes").end_line();
    return status_trouble;
  }
  if (!written) {
    complaints.put("dovrin-check: standard output: writing failed").end_line();
    return status_trouble;
  }
  if (!result.copy_reached) {
    complaints.put("dovrin-check: ").put(name).put(": record ").put_number(first_record);
    // A fault and a batch that is too short part here: record 5 asked of three good ones gives
    // "the batch has 3 records".
    if (result.faulty()) {
      complaints.put(" cannot be reached; nothing written").end_line();
      put_fault(complaints, name, result);
    } else {
      complaints.put(" is not there: the batch has ").put_number(result.good_records);
      complaints.put(result.good_records == 1 ? " record" : " records").put("; nothing written");
      complaints.end_line();
    }
    return status_fault;
  }
  if (result.faulty()) {
    complaints.put("dovrin-check: ").put(name).put(": written from record ");
    complaints.put_number(first_record).put(" on, with a fault in it").end_line();
    put_fault(complaints, name, result);
    return status_fault;
  }
  return status_good;
}

}  // namespace dovrin::check

/*
 * Walks a batch from its start to the wanted record, with hooks that gather that record's header
 * line, offset and message head on the way. Nothing is printed until the walk is over and its
 * result has sorted out a failed read, a record not reached and a fault. The report goes to
 * standard output first, then the remarks on it go to standard error.
 */
#include "check/show_mode.h"

#include <string>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/message_head.h"
#include "check/report_mode.h"
#include "check/text_out.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

int show_record(const char* path, std::size_t record) {
  text_out complaints(stream::error);
  batch_input input(path);
  const std::string name = escaped(input.name());
  if (!input.opened()) return complain_not_opened(input, name);
  message_head head;
  std::string header_line;
  std::uint64_t offset = 0;
  walk_hooks hooks;
  hooks.stop_after = record;
  hooks.on_message_bytes = [&](std::size_t number, const char* data, std::size_t count) {
    if (number == record) add_to_head(head, data, count);
  };
  hooks.on_good_record = [&](const record_facts& facts) {
    if (facts.number != record) return;
    header_line.assign(facts.header_line);
    offset = facts.offset;
    end_of_message(head);
  };
  const walk_result result = walk_batch(input.stream(), nullptr, hooks);
  if (result.read_failed) return complain_reading_failed(name, result);
  const bool at_fault = result.faulty() && result.fault_record == record;
  // Neither stopped at the record nor at fault in it, the walk ended before it, so there is
  // nothing to show.
  if (!result.stopped && !at_fault) return complain_not_reached(name, record, result, "");
  if (at_fault) {
    header_line = result.fault_line;
    offset = result.fault_offset;
    if (result.stage != fault_stage::message) read_head_from(head, input.stream());
  }

  text_out out(stream::output);
  out.put(name).put(": record ").put_number(record).put(" at offset ").put_number(offset);
  out.put(": ").put(displayable(header_line)).end_line();
  std::size_t at = 0;
  while (at < head.text.size()) {
    std::size_t end = head.text.find('\n', at);
    if (end == std::string::npos) end = head.text.size();
    out.put(displayable(std::string_view(head.text).substr(at, end - at))).end_line();
    // With "a\nb" the starts are 0, 2 and then 4, past the size of 3; a final newline therefore
    // adds no empty line.
    at = end + 1;
  }
  // Flushed before the test, since a short write shows in `failed` only once the buffer has gone
  // out.
  out.flush();
  if (out.failed()) {
    complaints.put("dovrin-check: standard output: writing failed").end_line();
    return status_trouble;
  }
  if (head.cut) {
    complaints.put("dovrin-check: ").put(name).put(": the header is longer than ");
    complaints.put_number(message_head::longest).put(" bytes; only its start is shown").end_line();
  }
  if (at_fault) {
    put_fault(complaints, name, result);
    return status_fault;
  }
  return status_good;
}

}  // namespace dovrin::check

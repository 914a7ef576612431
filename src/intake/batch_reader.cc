#include "intake/batch_reader.h"

#include "delivery/mailer.h"
#include "intake/header_line.h"
#include "intake/record_faults.h"
#include "platform/process.h"
#include "recovery/broken_batch.h"
#include "report/exit_statuses.h"
#include "report/report.h"

namespace dovrin {

void process_message(input_stream& in, std::string_view line, pending_children& pending) {
  // Every report of this record quotes `line` itself: the record loop's
  // buffer holds it unchanged until this call is over, and a failure ends
  // the run inside the call. Only a record held past its pause needs a
  // copy, and it has one.
  header_fields fields;
  mailer_argv argv;
  char error_text[error_text_size] = {};
  if (const char* fault = judge_header_fields(line, fields, argv, error_text).fault) {
    header_error(in, pending, fault, line);
  }

  kept_record record;
  record.number = pending.next_number;
  record.offset = pending.next_offset;
  if (!make_room(record, line, fields.length)) header_error(in, pending, "Out of memory", line);
  std::size_t got = read_bytes(in, record.body(), fields.length);
  if (got < fields.length) {
    save_broken_batch(in, pending, cannot_read_reason, line, record.body(), got);
  }

  const hand_over outcome = deliver_message(record, argv, pending);
  if (outcome == hand_over::failed) {
    save_broken_batch(in, pending, cannot_send_reason, line, record.body(), fields.length);
  }
  // The record is handed over or held: what comes next is the next one.
  pending.next_number += 1;
  pending.next_offset += line.size() + 1 + fields.length;
  if (outcome == hand_over::earlier_failed) save_records_not_handed_over(in, pending);
  describe_progress(pending);
}

int dovrin_main(int argc, char** argv) {
  platform::prepare_process();
  tally() = run_tally{};
  if (argc > 1) {
    say("Wrong arg: ");
    say(argv[1]);
    say("\n\n");
    say("Usage: dovrin < batchfile\n");
  }

  input_stream in;
  pending_children pending;
  describe_progress(pending);
  char line[header_line_buffer_size];
  for (;;) {
    line_read got = read_line(in, line, max_header_line);
    if (got.status == line_status::end) {
      // The status must say what the mailers did with their records: the
      // batch is not delivered until the last of them has ended well.
      settle_outstanding(pending);
      if (pending.failed_count > 0) save_records_not_handed_over(in, pending);
      log_clean_run();
      return status_delivered;
    }
    const std::string_view text(line, got.length);
    // A read error is not the end of the batch: what is still unread must
    // be kept, not reported as delivered.
    if (got.status == line_status::failure) {
      save_broken_batch(in, pending, cannot_read_reason, text, nullptr, 0);
    }

    std::string_view header_line;
    if (const char* fault = judge_line_ending(text, header_line)) {
      header_error(in, pending, fault, header_line);
    }
    process_message(in, header_line, pending);
  }
}

}  // namespace dovrin

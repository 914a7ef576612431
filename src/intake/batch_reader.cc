#include "intake/batch_reader.h"

#include <cstring>
#include <memory>
#include <new>

#include "delivery/mailer.h"
#include "intake/header_line.h"
#include "intake/record_faults.h"
#include "platform/process.h"
#include "recovery/broken_batch.h"
#include "report/report.h"

namespace dovrin {

void process_message(input_stream& in, std::string_view line, pending_children& pending) {
  // Every report of this record quotes `line` itself: the record loop's
  // buffer holds it unchanged until this call is over, and a failure ends
  // the run inside the call, so no copy is needed.
  header_fields fields;
  mailer_argv argv;
  char error_text[error_text_size] = {};
  if (const char* fault = judge_header_fields(line, fields, argv, error_text).fault) {
    header_error(in, fault, line);
  }

  std::unique_ptr<char[]> body(new (std::nothrow) char[fields.length + 1]);
  if (!body) header_error(in, "Out of memory", line);

  std::size_t got = read_bytes(in, body.get(), fields.length);
  if (got < fields.length) save_broken_batch(in, cannot_read_reason, line, body.get(), got);
  body[fields.length] = '\0';

  const std::size_t record = tally().records_delivered + 1;
  if (deliver_message(body.get(), fields.length, argv, pending, record) != 0) {
    save_broken_batch(in, "Can't send", line, body.get(), fields.length);
  }
  ++tally().records_delivered;
  tally().bytes_delivered += fields.length;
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
  char line[header_line_buffer_size];
  for (;;) {
    line_read got = read_line(in, line, max_header_line);
    if (got.status == line_status::end) {
      // Their bodies are gone with them; only the log can tell.
      collect_ended_mailers(pending);
      log_clean_run();
      return 0;
    }
    const std::string_view text(line, got.length);
    // A read error is not the end of the batch: what is still unread must
    // be kept, not reported as delivered.
    if (got.status == line_status::failure)
      save_broken_batch(in, cannot_read_reason, text, nullptr, 0);

    std::string_view header_line;
    if (const char* fault = judge_line_ending(text, header_line)) {
      header_error(in, fault, header_line);
    }
    process_message(in, header_line, pending);
  }
}

}  // namespace dovrin

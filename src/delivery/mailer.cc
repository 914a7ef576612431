#include "delivery/mailer.h"

#include "delivery/program_search.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "report/report.h"

namespace dovrin {

mailer open_mailer(const mailer_argv& argv) {
  platform::pipe_ends pipe;
  if (!platform::create_pipe(pipe, mailer_pipe_size)) return {};
  mailer started;
  // The read end goes to the child; ours is gone once it has it, so a
  // mailer that dies early breaks the pipe and our write stops instead of
  // waiting for ever.
  started.process = start_found_program("rmail", argv.entry, std::move(pipe.read_end));
  if (!started.process.valid()) return {};
  started.input = std::move(pipe.write_end);
  return started;
}

hand_over deliver_message(kept_record& record, const mailer_argv& argv, pending_children& pending) {
  // Said before the start: a request may come as soon as the mailer runs.
  describe_progress(pending, record.number);
  mailer started = open_mailer(argv);
  if (!started.process.valid()) {
    say("Can't mail!\n");
    return hand_over::failed;
  }
  const platform::feed_result fed = platform::feed_mailer(
      started.input, record.body(), record.body_size, end_request_grace_milliseconds);
  const bool whole = fed.written == record.body_size;
  // Only a mailer that has every byte may go on to deliver if we are told
  // to end from here on; one that has part of it is killed first.
  if (whole) {
    platform::mark_input_complete(started.process);
  } else {
    // The end of input the close below brings would tell a mailer still
    // running that the part it has is the whole message, whatever stopped
    // the write; the record goes to the broken batch, so the mailer must
    // deliver none of it.
    platform::kill_mailer(started.process);
  }
  started.input.reset();  // the mailer sees the end of its input after the last byte
  // A request that came while the body went in ends the run here, now that
  // the mailer has its whole message, stopped reading or is dead: nothing
  // is paced, saved or told.
  if (platform::end_request_held()) {
    note_end_request_wait(record.number, whole, fed.stalled, end_request_grace_milliseconds);
  }
  platform::end_if_requested();
  return pace_after_delivery(pending, std::move(started.process), record, whole);
}

}  // namespace dovrin

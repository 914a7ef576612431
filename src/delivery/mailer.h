// Handing one message to the mail-delivery program through a pipe.
//
// `open_mailer` makes a fresh pipe, finds the mailer and starts it with the
// pipe's read end as its standard input; the caller gets the started child
// and the write end, owns both, and closes the write end exactly once (the
// handle does). Our own standard input, the batch, is never touched for it:
// the read-ahead of the input stream and the unread rest stay where they
// are whatever happens to the start.
//
// `deliver_message` is the whole hand-off of one record: start, the whole
// body written, close, pace. A mailer whose body did not go in whole is
// killed before the close, so it never takes part of a message for the
// whole. A request to end that comes while the body goes in is held: the
// body is written on for as long as the mailer takes it, and the run ends
// once it is in, or refused; a mailer that takes nothing for
// end_request_grace_milliseconds after the request is killed instead
// (platform/process.h). Both are logged.
//
// Failure: an invalid child, or hand_over::failed; "Can't mail!" on
// standard error when no mailer could be started for a record.
#pragma once

#include <cstddef>

#include "delivery/mailer_argv.h"
#include "delivery/pacing.h"
#include "platform/handle.h"

namespace dovrin {

constexpr std::size_t mailer_pipe_size = 4096;

// How long a mailer may take nothing once an end request is held, before
// it is killed and the run ends: a stalled mailer cannot hold dovrin for
// ever, and one that reads, however slowly, gets its whole message.
constexpr unsigned end_request_grace_milliseconds = 10000;

struct mailer {
  platform::child_process process;  // invalid when nothing was started
  platform::handle input;           // the write end of its standard input
};

mailer open_mailer(const mailer_argv& argv);

// Hands `record` to a mailer for `argv` and paces the run (pacing.h says
// what becomes of the record and of the mailer). failed when no mailer
// could be started, when the body did not go in whole, or when the mailer
// had failed by the end of the pause; the record is then still the
// caller's.
hand_over deliver_message(kept_record& record, const mailer_argv& argv, pending_children& pending);

}  // namespace dovrin

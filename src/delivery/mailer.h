// Handing one message to the mail-delivery program through a pipe.
//
// `open_mailer` makes a fresh pipe, finds the mailer and starts it with the
// pipe's read end as its standard input; the caller gets the started child
// and the write end, owns both, and closes the write end exactly once (the
// handle does). Our own standard input, the batch, is never touched for it:
// the read-ahead of the input stream and the unread rest stay where they
// are whatever happens to the start.
//
// `deliver_message` is the whole hand-off of one record: start, one write of
// the whole body, close, pace. A mailer whose body did not go in whole is
// killed before the close, so it never delivers part of a message. A
// request to end that comes while the body goes in ends the run once the
// body is in or refused (platform/process.h).
//
// Failure: an invalid child or -1; "Can't mail!" on standard error when no
// mailer could be started for a record.
#pragma once

#include <cstddef>

#include "delivery/mailer_argv.h"
#include "delivery/pacing.h"
#include "platform/handle.h"

namespace dovrin {

constexpr std::size_t mailer_pipe_size = 4096;

struct mailer {
  platform::child_process process;  // invalid when nothing was started
  platform::handle input;           // the write end of its standard input
};

mailer open_mailer(const mailer_argv& argv);

// Result: 0 when every byte of the body went into the pipe and the mailer
// had not failed by the end of the pause, else -1. The pause is taken
// whenever a child was started, whether the body went in whole or not; the
// child is then kept among `pending` for record number `record`, unless it
// had failed already.
int deliver_message(const char* body, std::size_t size, const mailer_argv& argv,
                    pending_children& pending, std::size_t record);

}  // namespace dovrin

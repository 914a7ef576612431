// Handing one message to the mail-delivery program through a pipe.
//
// `open_mailer` starts one mailer whose standard input is the read end of a
// fresh pipe and gives the caller the write end; the caller owns it and
// closes it exactly once (the handle does). For the moment of the start,
// descriptor 0 is that read end; before and after, it is the batch, and the
// batch reader's read-ahead stays with the input stream.
//
// `deliver_message` is the whole hand-off of one record: start, one write of
// the whole body, close, pace.
//
// Failure: an invalid handle or -1; "Can't mail!" on standard error when no
// mailer could be started for a record.
#pragma once

#include <cstddef>

#include "intake/header_line.h"
#include "platform/platform.h"

namespace dovrin {

constexpr std::size_t mailer_pipe_size = 4096;

platform::handle open_mailer(const mailer_argv& argv);

// Result: 0 when every byte of the body went into the pipe, else -1. The
// pause is taken, and the child counted in `pending_children`, whenever a
// child was started, whether the body went in whole or not.
int deliver_message(const char* body, std::size_t size, const mailer_argv& argv,
                    int& pending_children);

}  // namespace dovrin

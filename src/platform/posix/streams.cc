// The standard streams and the operator's log on POSIX: descriptors 0, 1
// and 2, and syslog.
#include "platform/streams.h"

#include <errno.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/posix/descriptors.h"

namespace dovrin::platform {

long read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A caller may hand us a pipe it left non-blocking: nothing there yet
    // is not the end of the batch, nor a failure to read it.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && posix::wait_until_ready(0, POLLIN)) continue;
    return -1;
  }
}

void write_standard_error(const char* text, std::size_t size) {
  posix::write_descriptor(2, text, size);
}

std::size_t write_standard_output(const char* data, std::size_t size) {
  return posix::write_descriptor(1, data, size);
}

void log_for_operator(log_level level, const char* line) {
  static bool opened = false;
  if (!opened) {
    // No LOG_CONS: without a log daemon the line is dropped, and nothing
    // appears on a console or anywhere else a caller might read.
    ::openlog("dovrin", LOG_PID, LOG_MAIL);
    opened = true;
  }
  ::syslog(LOG_MAIL | (level == log_level::warning ? LOG_WARNING : LOG_INFO), "%s", line);
}

}  // namespace dovrin::platform

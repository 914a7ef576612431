// The pause as the program takes it: a real sleep, resumed after signals so
// the full time always passes.
#include <errno.h>
#include <time.h>

#include "platform/platform.h"

namespace dovrin::platform {

void sleep_milliseconds(unsigned milliseconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace dovrin::platform

// The clock on POSIX: the real-time clock in the local time zone.
#include "platform/clock.h"

#include <time.h>

namespace dovrin::platform {

bool read_local_time(calendar_time& now) {
  struct timespec clock_now;
  if (::clock_gettime(CLOCK_REALTIME, &clock_now) != 0) return false;
  ::tzset();
  struct tm local;
  if (::localtime_r(&clock_now.tv_sec, &local) == nullptr) return false;
  now.year = local.tm_year + 1900;
  now.month = local.tm_mon + 1;
  now.day = local.tm_mday;
  now.hour = local.tm_hour;
  now.minute = local.tm_min;
  now.second = local.tm_sec;
  now.weekday = local.tm_wday;
  return true;
}

}  // namespace dovrin::platform

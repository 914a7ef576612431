// The clock on POSIX: the real-time clock in the local time zone.
#include "platform/clock.h"

#include <time.h>

#include "platform/posix/descriptors.h"

namespace dovrin::platform {

// POSIX does not require localtime_r to read the time zone setting, so tzset runs first; on
// failure `when` stays untouched.
bool posix::local_calendar_time(time_t seconds, calendar_time& when) {
  ::tzset();
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  // tm_year counts from 1900 and tm_mon from 0: 125 and 0 become January 2025.
  when.year = local.tm_year + 1900;
  when.month = local.tm_mon + 1;
  when.day = local.tm_mday;
  when.hour = local.tm_hour;
  when.minute = local.tm_min;
  when.second = local.tm_sec;
  when.weekday = local.tm_wday;
  return true;
}

bool read_local_time(calendar_time& now) {
  struct timespec clock_now;
  if (::clock_gettime(CLOCK_REALTIME, &clock_now) != 0) return false;
  // The nanoseconds are dropped, so the time is cut to the whole second.
  return posix::local_calendar_time(clock_now.tv_sec, now);
}

}  // namespace dovrin::platform

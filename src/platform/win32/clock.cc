// The clock on Win32: the system's local time.
#include "platform/clock.h"

#include <windows.h>

namespace dovrin::platform {

bool read_local_time(calendar_time& now) {
  // From the system's clock and time zone, not the C runtime's localtime,
  // which reads TZ by rules of its own.
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  now.year = local.wYear;
  now.month = local.wMonth;
  now.day = local.wDay;
  now.hour = local.wHour;
  now.minute = local.wMinute;
  now.second = local.wSecond;
  now.weekday = local.wDayOfWeek;
  return true;
}

}  // namespace dovrin::platform

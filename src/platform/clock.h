// The machine's clock, read as the local calendar time.
//
// Owns nothing. Failure: false, when the clock cannot be read or its
// reading has no calendar form.
#pragma once

namespace dovrin::platform {

struct calendar_time {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;   // 0 to 23
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 is Sunday
};

// The machine's local time now (the time zone setting honoured).
bool read_local_time(calendar_time& now);

}  // namespace dovrin::platform

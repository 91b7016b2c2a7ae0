// The local time with milliseconds and its offset from UTC: the time stamps of the
// log and the "local" form of the local-time item.
#pragma once

#include <ctime>

// The local time broken down, with milliseconds and the offset from UTC.
struct local_time {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long millisecond = 0;
  char zone_sign = '+';
  int zone_hours = 0;
  int zone_minutes = 0;
};

// The current local time with milliseconds and zone (platform code).
local_time get_local_time();

// Offset of local time from UTC in seconds, from the same instant broken down both
// ways (years since 1900, day of year 0-based, as the C library gives them).
long utc_offset_seconds(int local_year, int local_yday, int local_hour, int local_minute, int utc_year, int utc_yday,
                        int utc_hour, int utc_minute);
// Fills the sign, hours and minutes of a local time from an offset in seconds.
void set_zone(local_time& time, long offset_seconds);
// One instant broken down as local time and as UTC, with its milliseconds.
local_time make_local_time(const tm& local, const tm& utc, long millisecond);

/*
 * Builds a local time record with its zone offset from two broken-down forms of one instant. The
 * offset is the difference between the local and UTC fields, so no time zone data is consulted
 * here. It is then split into sign, hours and minutes.
 */
#include "trv/local_time.h"

#include <cstdlib>

long utc_offset_seconds(int local_year, int local_yday, int local_hour, int local_minute, int utc_year, int utc_yday,
                        int utc_hour, int utc_minute) {
  long offset =
      ((local_hour + 24L * local_yday - utc_hour - 24L * utc_yday) * 60L + local_minute - utc_minute) * 60L;
  // Across a new year the days of year restart: count the days of the years between.
  const auto days_in = [](int years_since_1900) {
    const int year = years_since_1900 + 1900;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366L : 365L;
  };
  // Local 2025-01-01 01:30 against UTC 2024-12-31 23:30 first gives -31615200; adding the 366 days
  // of 2024 gives 7200, or +02:00.
  for (int year = utc_year; year < local_year; ++year) offset += days_in(year) * 86400L;
  for (int year = local_year; year < utc_year; ++year) offset -= days_in(year) * 86400L;
  return offset;
}

void set_zone(local_time& time, long offset_seconds) {
  time.zone_sign = offset_seconds >= 0 ? '+' : '-';
  // The sign is stored apart, so -12600 becomes '-', 3 and 30.
  const long magnitude = labs(offset_seconds);
  time.zone_hours = static_cast<int>(magnitude / 3600);
  time.zone_minutes = static_cast<int>(magnitude % 3600 / 60);
}

local_time make_local_time(const tm& local, const tm& utc, long millisecond) {
  local_time result;
  result.year = local.tm_year + 1900;
  result.month = local.tm_mon + 1;
  result.day = local.tm_mday;
  result.hour = local.tm_hour;
  result.minute = local.tm_min;
  result.second = local.tm_sec;
  result.millisecond = millisecond;
  set_zone(result, utc_offset_seconds(local.tm_year, local.tm_yday, local.tm_hour, local.tm_min, utc.tm_year,
                                      utc.tm_yday, utc.tm_hour, utc.tm_min));
  return result;
}

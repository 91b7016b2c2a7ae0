#include "trv/local_time.h"

#include <sys/timeb.h>

#include <ctime>

local_time get_local_time() {
  __timeb64 now{};
  _ftime64(&now);
  tm local{};
  tm utc{};
  _localtime64_s(&local, &now.time);
  _gmtime64_s(&utc, &now.time);
  local_time result;
  result.year = local.tm_year + 1900;
  result.month = local.tm_mon + 1;
  result.day = local.tm_mday;
  result.hour = local.tm_hour;
  result.minute = local.tm_min;
  result.second = local.tm_sec;
  result.millisecond = now.millitm;
  set_zone(result, utc_offset_seconds(local.tm_year, local.tm_yday, local.tm_hour, local.tm_min, utc.tm_year,
                                      utc.tm_yday, utc.tm_hour, utc.tm_min));
  return result;
}

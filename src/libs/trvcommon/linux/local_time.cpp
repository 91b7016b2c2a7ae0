#include "trv/local_time.h"

#include <sys/time.h>

#include <ctime>

local_time get_local_time() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  tm utc{};
  localtime_r(&now.tv_sec, &local);
  gmtime_r(&now.tv_sec, &utc);
  local_time result;
  result.year = local.tm_year + 1900;
  result.month = local.tm_mon + 1;
  result.day = local.tm_mday;
  result.hour = local.tm_hour;
  result.minute = local.tm_min;
  result.second = local.tm_sec;
  result.millisecond = static_cast<long>(now.tv_usec / 1000);
  set_zone(result, utc_offset_seconds(local.tm_year, local.tm_yday, local.tm_hour, local.tm_min, utc.tm_year,
                                      utc.tm_yday, utc.tm_hour, utc.tm_min));
  return result;
}

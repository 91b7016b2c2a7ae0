/*
 * Reads the clock once, so local time, UTC and milliseconds describe the same instant.
 */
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
  return make_local_time(local, utc, static_cast<long>(now.tv_usec / 1000));
}

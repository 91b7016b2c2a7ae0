/*
 * Reads the clock once and breaks that one instant down as both local time and UTC.
 */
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
  return make_local_time(local, utc, now.millitm);
}

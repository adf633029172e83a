#include "platform/localtime.h"

#include <time.h>

namespace platform {

LocalTime local_time_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The broken-down time of the current second is kept: log records ask for it many times a
  // second, and only the milliseconds change within one.
  thread_local time_t cached_second = -1;
  thread_local struct tm cached {};
  if (ts.tv_sec != cached_second) {
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    cached = tm;
    cached_second = ts.tv_sec;
  }
  LocalTime t;
  t.year = cached.tm_year + 1900;
  t.month = cached.tm_mon + 1;
  t.day = cached.tm_mday;
  t.hour = cached.tm_hour;
  t.minute = cached.tm_min;
  t.second = cached.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

}  // namespace platform

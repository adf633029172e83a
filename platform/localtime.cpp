/*
 * Both functions read the real-time clock and keep, per thread, the broken-down local time of the
 * last second seen, so localtime_r runs at most once per second in each thread; each function
 * keeps its own cache.
 */
#include "platform/localtime.h"

#include <stdio.h>
#include <string.h>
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

size_t format_local_time(char *out) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cached_second = -1;
  thread_local char prefix[kTimeStampSize];
  thread_local size_t prefix_len = 0;
  if (ts.tv_sec != cached_second) {
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    int n = snprintf(prefix, sizeof(prefix), "%d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A prefix that fails or leaves fewer than four bytes for the digits and the NUL is dropped,
    // leaving only the milliseconds.
    prefix_len = n > 0 && static_cast<size_t>(n) < sizeof(prefix) - 4 ? static_cast<size_t>(n) : 0;
    cached_second = ts.tv_sec;
  }
  memcpy(out, prefix, prefix_len);
  const int ms = static_cast<int>(ts.tv_nsec / 1000000);
  // The milliseconds are 0 to 999 and always take three digits: 45 gives '0', '4', '5', so a
  // 20-character prefix yields length 23.
  out[prefix_len] = static_cast<char>('0' + ms / 100);
  out[prefix_len + 1] = static_cast<char>('0' + ms / 10 % 10);
  out[prefix_len + 2] = static_cast<char>('0' + ms % 10);
  out[prefix_len + 3] = '\0';
  return prefix_len + 3;
}

}  // namespace platform

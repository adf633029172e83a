// Local time to the millisecond (the Linux form of GetLocalTime).
#pragma once

#include <cstddef>

namespace platform {

struct LocalTime {
  int year;         // e.g. 2026
  int month;        // 1-12
  int day;          // 1-31
  int hour;         // 0-23
  int minute;       // 0-59
  int second;       // 0-60
  int millisecond;  // 0-999
};

LocalTime local_time_now();

// The local time now as "YYYY-MM-DD hh:mm:ss.mmm" ("%d-%02d-%02d %02d:%02d:%02d.%03d") into
// `out`, which takes at least kTimeStampSize bytes; its length (23 for years 1000 to 9999). The
// text up to the seconds is made once per second.
constexpr size_t kTimeStampSize = 40;
size_t format_local_time(char *out);

}  // namespace platform

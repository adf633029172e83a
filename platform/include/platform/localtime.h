// Local time to the millisecond (the Linux form of GetLocalTime).
#pragma once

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

}  // namespace platform

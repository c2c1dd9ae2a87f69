// Local wall-clock time under the system's time-zone rules (TZ honoured):
// breaking a Unix time into its local calendar fields and UTC offset.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::local_time {

struct Fields {
  std::int64_t year = 0;  // full year, e.g. 2026
  int month = 0;          // 1..12
  int day = 0;            // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utc_offset = 0;    // seconds east of UTC in effect at that instant
};

// The local fields of a Unix time; nothing when the instant lies outside
// what the system's local-time functions can represent. Re-reads TZ at
// every call.
std::optional<Fields> at(std::int64_t epoch);

}  // namespace platform::local_time

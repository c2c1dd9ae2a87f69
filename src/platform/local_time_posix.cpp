#include "platform/local_time.hpp"

#include <ctime>
#include <limits>

namespace platform::local_time {

std::optional<Fields> at(std::int64_t epoch) {
  if (epoch < std::numeric_limits<std::time_t>::min() || epoch > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  ::tzset();
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  Fields f;
  f.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  f.utc_offset = tm.tm_gmtoff;
  return f;
}

}  // namespace platform::local_time

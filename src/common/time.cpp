#include "common/time.hpp"

#include <ctime>
#include <limits>

namespace common::time {

std::string format_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  const char* label = tm.tm_gmtoff == -28800 ? "PST" : tm.tm_gmtoff == -25200 ? "PDT" : "PT";
  return out + " " + label;
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t d;
  if (__builtin_sub_overflow(now, then, &d)) d = then > now ? 0 : std::numeric_limits<std::int64_t>::max();
  if (d < 0) d = 0;
  struct Row {
    std::int64_t below;
    std::int64_t unit;
    const char* suffix;
  };
  static constexpr Row rows[] = {
      {60, 1, "s ago"},          {3600, 60, "m ago"},           {86400, 3600, "h ago"},
      {604800, 86400, "d ago"},  {2592000, 604800, "w ago"},    {31536000, 2592000, "mo ago"},
  };
  for (const auto& r : rows)
    if (d < r.below) return std::to_string(d / r.unit) + r.suffix;
  return std::to_string(d / 31536000) + "y ago";
}

}  // namespace common::time

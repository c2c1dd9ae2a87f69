/*
 * Converts between Unix seconds and calendar text: a local stamp through the C library, relative
 * ages from a unit table, and RFC 3339 parsing and UTC formatting done by hand with day-count
 * arithmetic on proleptic Gregorian dates. parse_rfc3339 reads fields with digits and expect,
 * checks their ranges, then combines days_from_civil with the clock and the offset.
 * format_utc_rfc3339 runs the inverse through civil_from_days, so neither direction depends on the
 * time zone.
 */
#include "common/time.hpp"

#include <ctime>
#include <limits>

namespace common::time {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February and its leap day fall at the end of the year, and
  // 400-year eras of 146097 days repeat exactly. Trace for (1970, 1, 1): y becomes 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // For negative day counts, the era rounds toward minus infinity, so days before the epoch still
  // give a doe in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly `width` ASCII digits at `pos`, advancing it.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t width) {
  // pos never passes the end, so the subtraction cannot wrap; a tail shorter than width fails.
  if (s.size() - pos < width) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += width;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

void append_padded(std::string& out, std::int64_t v, int width) {
  // The sign is written before the zero padding, so -5 at width 4 gives -0005.
  std::string d = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(d.size()); i < width; ++i) out += '0';
  out += d;
}

}  // namespace

std::string format_timestamp() { return format_timestamp_at(static_cast<std::int64_t>(std::time(nullptr))); }

std::string format_timestamp_at(std::int64_t epoch_secs) {
  // localtime_r need not look at TZ again after the first call; tzset makes
  // a zone change inside this process take effect.
  ::tzset();
  auto t = static_cast<std::time_t>(epoch_secs);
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
  // When now - then overflows, the sign of the true difference decides: then above now clamps to
  // 0, and otherwise d takes the largest value, which reports in years.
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
  // The first row whose bound exceeds d picks the unit: d = 59 gives "59s ago" and d = 90 gives 90
  // / 60, "1m ago"; from 365 days on, the age is given in whole years.
  for (const auto& r : rows)
    if (d < r.below) return std::to_string(d / r.unit) + r.suffix;
  return std::to_string(d / 31536000) + "y ago";
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day || pos >= s.size()) return std::nullopt;
  char sep = s[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    // Fraction digits are only skipped, and at least one must follow the dot.
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  char z = s[pos++];
  if (z == '+' || z == '-') {
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    // An offset of +02:00 gives 7200 seconds, which is subtracted below, so 16:32 at +02:00 and
    // 14:32 Z yield the same value.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (z == '-') offset = -offset;
  } else if (z != 'Z' && z != 'z') {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Ranges are checked only after the whole text has matched; month is checked before
  // days_in_month, which indexes by month - 1.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A leap second maps to :59 of the same minute, so 23:59:60 and 23:59:59 give equal results.
  unsigned sec = *second == 60 ? 59 : *second;
  std::int64_t days = days_from_civil(*year, *month, *day);
  return days * 86400 + static_cast<std::int64_t>(*hour) * 3600 + static_cast<std::int64_t>(*minute) * 60 + sec -
         offset;
}

std::string format_utc_rfc3339(std::int64_t epoch_secs) {
  // Division truncates toward zero, so a negative remainder is moved into 0..86399 by borrowing a
  // day: -1 becomes day -1 at 86399 s, that is 23:59:59.
  std::int64_t days = epoch_secs / 86400;
  std::int64_t rem = epoch_secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c = civil_from_days(days);
  std::string out;
  append_padded(out, c.year, 4);
  out += '-';
  append_padded(out, c.month, 2);
  out += '-';
  append_padded(out, c.day, 2);
  out += 'T';
  append_padded(out, rem / 3600, 2);
  out += ':';
  append_padded(out, rem / 60 % 60, 2);
  out += ':';
  append_padded(out, rem % 60, 2);
  out += 'Z';
  return out;
}

}  // namespace common::time

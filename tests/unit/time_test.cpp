/*
 * Checks the time helpers: local stamps whose zone label comes from the UTC offset, short relative
 * ages, and strict RFC 3339 parsing and UTC formatting. Each stamp case sets TZ only for its own
 * duration through ScopedEnv.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "vell_test.hpp"

using namespace common::time;
using vell_test::ScopedEnv;

namespace {

// The label is chosen by the offset at that moment, not by the zone's name: the cases show minus
// eight hours as PST, minus seven as PDT, and any other offset, UTC included, as PT.
TEST(FormatTimestamp, ZoneLabelFollowsTheOffsetAtThatMoment) {
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* expect;
  };
  const Case cases[] = {
      // 2026-01-15 20:00:00 UTC and 2026-07-15 19:00:00 UTC
      {"America/Los_Angeles", 1768507200, "2026-01-15 12:00:00 PST"},
      {"America/Los_Angeles", 1784142000, "2026-07-15 12:00:00 PDT"},
      {"UTC", 1768507200, "2026-01-15 20:00:00 PT"},
      // Seven hours behind without daylight time is still "PDT" by offset.
      {"America/Phoenix", 1768507200, "2026-01-15 13:00:00 PDT"},
      {"Europe/Berlin", 1784142000, "2026-07-15 21:00:00 PT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(format_timestamp_at(c.at), c.expect);
  }
}

TEST(FormatTimestamp, NowHasTheStampShape) {
  ScopedEnv tz("TZ", "UTC");
  // Even under UTC the stamp ends in PT, so the pattern fixes that suffix.
  EXPECT_TRUE(std::regex_match(format_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)")));
}

// Each unit holds until the next one's first whole value: seconds below 60, minutes below 3600,
// hours below 86400, days below 604800, weeks below 2592000 and months below 31536000. Each count
// is truncated, so 2591999 seconds is 4w and 31535999 is 12mo.
TEST(RelativeTime, EveryUnitBoundary) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s ago"},        {30, "30s ago"},        {59, "59s ago"},        {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},      {3600, "1h ago"},       {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},      {172800, "2d ago"},     {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},    {2591999, "4w ago"},    {2592000, "1mo ago"},
      {5184000, "2mo ago"}, {31535999, "12mo ago"}, {31536000, "1y ago"},   {63072000, "2y ago"},
  };
  for (const auto& [now, expect] : cases) EXPECT_EQ(relative_time(0, now), expect) << now;
}

// The first argument is the earlier moment and the second is now, and a moment in the future gives
// 0s ago. With now at the largest value and the moment at the smallest, the difference cannot fit,
// and the result is the largest value divided by the 31536000-second year.
TEST(RelativeTime, FutureAndExtremesNeverGoNegative) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
  EXPECT_EQ(relative_time(hi, lo), "0s ago");
  EXPECT_EQ(relative_time(lo, hi), std::to_string(hi / 31536000) + "y ago");
}

// Accepted: T or space as the separator, either letter in lower case, Z or a signed hh:mm offset
// up to 23:59, and any number of fraction digits, which are dropped. Thus 16:32:00+02:00 and
// 09:02:00-05:30 both name 14:32:00Z, and .5 with +02:00 gives the whole second less 7200.
TEST(Rfc3339, ParsesTheFormsInUse) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-05-10T14:32:00Z", 1778423520},
      {"2026-05-10t14:32:00z", 1778423520},
      {"2026-05-10 14:32:00Z", 1778423520},
      {"2026-05-10T16:32:00+02:00", 1778423520},
      {"2026-05-10T09:02:00-05:30", 1778423520},
      {"2026-05-10T14:32:00-00:00", 1778423520},
      {"2026-05-10T14:32:00.999999999Z", 1778423520},
      {"2026-05-10T14:32:00.5+02:00", 1778416320},
      {"1969-12-31T23:59:59Z", -1},
      {"1969-12-31T23:59:59.9Z", -1},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2026-01-01T00:00:00+23:59", 1767139260},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(parse_rfc3339(text), expect) << text;
}

// Every field must have its exact digit count and the calendar date must exist, with leap years
// every fourth year except centuries not divisible by 400. Nothing may come before or after the
// stamp.
TEST(Rfc3339, RefusesWhatIsNotADateAndTime) {
  const char* cases[] = {
      "",
      "not-a-timestamp",
      "2026-05-10",
      "2026-05-10T14:32Z",
      "2026-05-10T14:32:00",        // no offset
      "2026-05-10T14:32:00+0200",   // offset without colon
      "2026-05-10T14:32:00+02",     //
      "2026-05-10T14:32:00.Z",      // fraction without digits
      "2026-05-10T14:32:00Zx",      // trailing text
      " 2026-05-10T14:32:00Z",      //
      "2026-05-10T14:32:00Z\n",     //
      "2026-5-10T14:32:00Z",        // short fields
      "+2026-05-10T14:32:00Z",      //
      "2026-05-10X14:32:00Z",       // bad separator
      "2026-13-01T00:00:00Z",       // month 13
      "2026-00-01T00:00:00Z",       // month 0
      "2026-01-00T00:00:00Z",       // day 0
      "2026-02-30T00:00:00Z",       // 30 February
      "2025-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       // centuries are not, unless by 400
      "2026-04-31T00:00:00Z",       // 31 April
      "2026-05-10T24:00:00Z",       // hour 24
      "2026-05-10T23:60:00Z",       // minute 60
      "2026-05-10T23:59:61Z",       //
      "2026-05-10T14:32:00+24:00",  // offset out of range
      "2026-05-10T14:32:00+02:60",  //
      "2026-05-10T14:32:00\xEF\xBC\xBA",  // full-width Z
  };
  for (const char* text : cases) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

// Formatting gives Z and no fraction, and each formatted string parses back to the same count.
TEST(Rfc3339, UtcFormatterRoundTrips) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1778423520, "2026-05-10T14:32:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [epoch, text] : cases) {
    EXPECT_EQ(format_utc_rfc3339(epoch), text);
    EXPECT_EQ(parse_rfc3339(text), epoch);
  }
}

}  // namespace

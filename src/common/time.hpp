// Human-readable times: the local stamp written into perch records and
// registry rows, short age texts such as "5m ago", and the UTC date-time
// texts ("2026-05-10T14:32:00Z") that the agent-id history, transcript
// excerpts and alarms read and write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::time {

// Local "%Y-%m-%d %H:%M:%S" followed by " PST", " PDT" or " PT" by the
// zone's UTC offset (-28800 s, -25200 s, anything else). TZ is read afresh
// at every call.
std::string format_timestamp();
// The same text for a given moment (Unix seconds).
std::string format_timestamp_at(std::int64_t epoch_secs);

// The age of `then` as seen from `now`: "{}s ago" ... "{}y ago"; never negative.
std::string relative_time(std::int64_t then, std::int64_t now);

// Parses an RFC 3339 date and time ("2026-05-10T14:32:00Z",
// "2026-05-10t16:32:00.5+02:00") into Unix seconds. Accepts "T", "t" or a
// blank between date and time, "Z", "z" or a numeric "+hh:mm"/"-hh:mm"
// offset, and any number of fraction digits, which are dropped. A leap second
// (":60") counts as the second before it. Nothing for any other text or an
// impossible date or time (month 13, 30 February, 29 February outside a leap
// year, hour 24, ...).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Unix seconds as UTC "%Y-%m-%dT%H:%M:%SZ".
std::string format_utc_rfc3339(std::int64_t epoch_secs);

}  // namespace common::time

// Human-readable times: the local stamp written into perch records and
// registry rows, and short age texts such as "5m ago".
#pragma once

#include <cstdint>
#include <string>

namespace common::time {

// Local "%Y-%m-%d %H:%M:%S" followed by " PST", " PDT" or " PT" by the
// zone's UTC offset (-28800 s, -25200 s, anything else).
std::string format_timestamp();

// The age of `then` as seen from `now`: "{}s ago" ... "{}y ago"; never negative.
std::string relative_time(std::int64_t then, std::int64_t now);

}  // namespace common::time

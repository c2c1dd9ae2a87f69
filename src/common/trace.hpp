// The tracing switch: extra diagnostic lines on standard error while
// ZAM_TRACE is set to anything but "" or "0". Read afresh at every call.
#pragma once

namespace common::trace {

bool enabled();

}  // namespace common::trace

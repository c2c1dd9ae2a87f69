/*
 * True when ZAM_TRACE holds any text other than empty or "0"; "false" still enables tracing.
 */
#include "common/trace.hpp"

#include "platform/env.hpp"

namespace common::trace {

bool enabled() {
  auto v = platform::env::get("ZAM_TRACE");
  return v && !v->empty() && *v != "0";
}

}  // namespace common::trace

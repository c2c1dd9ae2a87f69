/*
 * Turns a fatal stop into a thrown FatalError carrying the message.
 */
#include "common/fatal.hpp"

namespace common {

void fatal(const std::string& message) { throw FatalError(message); }

}  // namespace common

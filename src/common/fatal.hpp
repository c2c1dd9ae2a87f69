// Fatal stops: conditions no caller can recover from (a data-home folder that
// cannot be created, a clock before 1970). They are raised as FatalError so
// that guarded best-effort steps can carry on; main prints the message and
// exits with exit_code::unavailable.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(const std::string& message);

namespace exit_code {
inline constexpr int ok = 0;
inline constexpr int ended = 1;           // ended by clean-up or signoff
inline constexpr int handoff_defer = 2;   // poll deferring a hand-off to its wrapper
inline constexpr int usage = 64;          // refused command line
inline constexpr int unavailable = 69;    // not available / could not be done
}  // namespace exit_code

}  // namespace common

// The program's version, shown by --version and compared against newer
// installed copies of the program.
#pragma once

#include <string_view>

namespace common {

inline constexpr std::string_view VERSION = "1.10.5";

}  // namespace common

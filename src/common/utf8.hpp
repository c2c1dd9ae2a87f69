// UTF-8 checks shared by every module that takes outside text.
#pragma once

#include <string>
#include <string_view>

namespace common::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid(std::string_view s);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace common::utf8

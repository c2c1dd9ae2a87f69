// Reading a whole input stream (standard input, an opened file) into text.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

namespace common::stream {

// Everything up to the end of the stream; the system's error text when a
// read fails.
std::expected<std::string, std::string> read_all(std::FILE* in);

}  // namespace common::stream

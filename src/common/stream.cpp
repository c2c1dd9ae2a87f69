/*
 * Reads a stream to its end in 64 KiB chunks; a short read ends the loop, and ferror then tells a
 * failure from the end of input.
 */
#include "common/stream.hpp"

#include <cerrno>
#include <cstring>

namespace common::stream {

std::expected<std::string, std::string> read_all(std::FILE* in) {
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(in)) return std::unexpected(std::string(std::strerror(errno)));
  return text;
}

}  // namespace common::stream

#include "common/protocol.hpp"

#include <algorithm>
#include <limits>

#include "common/utf8.hpp"

namespace common::protocol {
namespace {

using platform::net::Deadline;
using platform::net::Socket;

// Payload bytes read per step: the buffer grows by at most this much ahead
// of the bytes that actually arrived.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string progress(std::string_view what, std::size_t got, std::size_t need) {
  return std::string(what) + " after " + std::to_string(got) + " of " + std::to_string(need) + " bytes";
}

// One read of up to `size` bytes at buf; `at` and `total` place it in the
// frame for the error text. An end of stream is an error here: every read
// of a frame expects more bytes.
std::expected<std::size_t, std::string> read_step(const Socket& s, char* buf, std::size_t size, std::size_t at,
                                                  std::size_t total, Deadline deadline) {
  auto n = platform::net::read_some(s, buf, size, deadline);
  if (!n) return std::unexpected(progress(n.error(), at, total));
  if (*n == 0) return std::unexpected(progress("unexpected end of stream", at, total));
  return *n;
}

}  // namespace

std::string join_reply_to(std::string_view reply_to, std::string_view body) {
  std::string out;
  out.reserve(payload_size(reply_to, body));
  if (!reply_to.empty()) {
    out += REPLY_TO_HEADER;
    out += reply_to;
    out += '\n';
  }
  out += body;
  return out;
}

std::string encode_payload(std::string_view reply_to, std::string_view body) {
  std::string out = join_reply_to(reply_to, body);
  out += '\n';
  return out;
}

std::size_t payload_size(std::string_view reply_to, std::string_view body) {
  std::size_t header = reply_to.empty() ? 0 : REPLY_TO_HEADER.size() + reply_to.size() + 1;
  return header + body.size() + 1;
}

std::expected<void, std::string> write_message(const Socket& stream, std::string_view reply_to, std::string_view body,
                                               std::optional<Deadline> deadline) {
  std::string payload = encode_payload(reply_to, body);
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("Message too large to frame: " + std::to_string(payload.size()) + " bytes");
  }
  auto n = static_cast<std::uint32_t>(payload.size());
  // Length and payload go out in one write, so the peer never waits on a
  // lone length segment.
  std::string frame;
  frame.reserve(4 + payload.size());
  frame += static_cast<char>((n >> 24) & 0xFF);
  frame += static_cast<char>((n >> 16) & 0xFF);
  frame += static_cast<char>((n >> 8) & 0xFF);
  frame += static_cast<char>(n & 0xFF);
  frame += payload;
  return platform::net::write_all(stream, frame, deadline);
}

std::expected<std::string, std::string> read_message(const Socket& stream, Deadline deadline) {
  unsigned char len[4] = {};
  for (std::size_t got = 0; got < 4;) {
    auto r = read_step(stream, reinterpret_cast<char*>(len) + got, 4 - got, got, 4, deadline);
    if (!r) return std::unexpected(r.error());
    got += *r;
  }
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) |
                    std::uint32_t{len[3]};
  if (n > MAX_MESSAGE_BYTES) return std::unexpected("Message too large: " + std::to_string(n) + " bytes");

  std::string payload;
  while (payload.size() < n) {
    std::size_t have = payload.size();
    std::size_t step = std::min<std::size_t>(kReadChunk, n - have);
    payload.resize(have + step);
    auto r = read_step(stream, payload.data() + have, step, 4 + have, 4 + std::size_t{n}, deadline);
    if (!r) return std::unexpected(r.error());
    payload.resize(have + *r);  // keep only what arrived
  }
  if (!common::utf8::is_valid(payload)) return std::unexpected(std::string("invalid UTF-8 in message payload"));
  return payload;
}

Message split_reply_to(std::string_view text) {
  if (!text.starts_with(REPLY_TO_HEADER)) return {"", std::string(text)};
  std::string_view rest = text.substr(REPLY_TO_HEADER.size());
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, nl)), std::string(rest.substr(nl + 1))};
}

Message decode_payload(std::string_view payload) {
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_reply_to(payload);
}

}  // namespace common::protocol

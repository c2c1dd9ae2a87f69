// The wake-up frame: the one message format on the loopback link between
// perches. A frame is a 4-byte big-endian payload length, then that many
// bytes of UTF-8: "__REPLY_TO__:{sender}\n{body}\n", or "{body}\n" for an
// anonymous sender. One frame per connection, nothing sent back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace common::protocol {

// The largest payload length a reader accepts (16 MiB).
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;

// The header that names the sender to reply to.
inline constexpr std::string_view REPLY_TO_HEADER = "__REPLY_TO__:";

// "__REPLY_TO__:{reply_to}\n{body}", or the body alone for an empty
// reply-to id: the text of a drained spool row, and a frame's payload
// without its final newline.
std::string join_reply_to(std::string_view reply_to, std::string_view body);

// The payload for a reply-to id (empty: no header) and a body:
// join_reply_to and a newline.
std::string encode_payload(std::string_view reply_to, std::string_view body);

// The length of encode_payload's result, without building it.
std::size_t payload_size(std::string_view reply_to, std::string_view body);

// Writes one frame: length and payload. The writer does not apply
// MAX_MESSAGE_BYTES; only a payload the length field cannot describe (4 GiB
// or more) is refused. Without a deadline the write waits as long as the
// peer takes.
std::expected<void, std::string> write_message(const platform::net::Socket& stream, std::string_view reply_to,
                                               std::string_view body,
                                               std::optional<platform::net::Deadline> deadline = std::nullopt);

// Reads one frame and returns its payload as sent (header and trailing
// newline included). Errors: the stream ends early ("unexpected end of
// stream ..."), the length exceeds MAX_MESSAGE_BYTES ("Message too large: N
// bytes", refused before any payload byte is read), the payload is not
// UTF-8, or the deadline passes first, so that a peer that stalls part-way
// cannot hold the reader. The buffer grows with the bytes that arrive, not
// with the length the peer announced.
std::expected<std::string, std::string> read_message(const platform::net::Socket& stream,
                                                     platform::net::Deadline deadline);

// A message as its reader sees it: the sender from the "__REPLY_TO__:"
// header (empty for an anonymous one) and the body.
struct Message {
  std::string reply_to;
  std::string body;
  bool operator==(const Message&) const = default;
};

// "__REPLY_TO__:{sender}\n{body}" (a frame's payload without its final
// newline, or a drained spool text) gives that sender and body; any other
// text is an anonymous body. A header without a line feed is all sender
// and an empty body.
Message split_reply_to(std::string_view text);

// A frame's payload: its final newline belongs to the frame and is dropped
// before the text is split.
Message decode_payload(std::string_view payload);

}  // namespace common::protocol

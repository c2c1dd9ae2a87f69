#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

using namespace common::protocol;
using namespace std::chrono_literals;
using platform::net::Clock;
using platform::net::Socket;

// Largest single allocation since the last reset: shows how much a reader
// sets aside for a length that a peer merely announces.
static std::atomic<std::size_t> g_largest_alloc{0};

void* operator new(std::size_t n) {
  std::size_t seen = g_largest_alloc.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_alloc.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Two ends of one loopback TCP connection.
struct Link {
  Socket client, server;
};

Link connect_pair() {
  auto listener = platform::net::listen_loopback();
  EXPECT_TRUE(listener.has_value());
  auto addr = platform::net::local_address(*listener);
  auto client = platform::net::connect(*addr, 2000ms);
  EXPECT_TRUE(client.has_value()) << client.error();
  auto server = platform::net::accept(*listener, 2000ms);
  EXPECT_TRUE(server.has_value() && server->has_value());
  return Link{std::move(*client), std::move(**server)};
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string be32(std::uint32_t n) { return bytes({int(n >> 24), int((n >> 16) & 255), int((n >> 8) & 255), int(n & 255)}); }

// Everything that arrives on s until the peer closes.
std::string drain(const Socket& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = platform::net::read_some(s, buf, sizeof buf, Clock::now() + 5s);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Frame, WritesExactBytes) {
  struct Case {
    const char* reply_to;
    std::string body;
    std::string wire;
  };
  const Case cases[] = {
      {"", "", bytes({0, 0, 0, 1, '\n'})},
      {"abcd", "hello", be32(24) + "__REPLY_TO__:abcd\nhello\n"},
      {"", "\xC3\xA9", be32(3) + "\xC3\xA9\n"},  // bytes, not characters
      {" ", "x", be32(17) + "__REPLY_TO__: \nx\n"},
      {"", "__REPLY_TO__:spoof\nbody", be32(24) + "__REPLY_TO__:spoof\nbody\n"},
      {"a", "two\nlines", be32(25) + "__REPLY_TO__:a\ntwo\nlines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(encode_payload(c.reply_to, c.body), c.wire.substr(4));
    Link link = connect_pair();
    ASSERT_TRUE(write_message(link.client, c.reply_to, c.body).has_value());
    link.client.close();
    EXPECT_EQ(drain(link.server), c.wire);
  }
}

TEST(Frame, ReadsWhatWasWritten) {
  Link link = connect_pair();
  ASSERT_TRUE(write_message(link.client, "sender-1", "multi\nline \xE2\x9C\x93").has_value());
  auto got = read_message(link.server, Clock::now() + 5s);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "__REPLY_TO__:sender-1\nmulti\nline \xE2\x9C\x93\n");
}

TEST(Frame, ReadRefusesBrokenStreams) {
  struct Case {
    const char* name;
    std::string sent;  // then the writer closes
    const char* error;  // empty: the payload is returned
    std::string payload;
  };
  const Case cases[] = {
      {"nothing at all", "", "unexpected end of stream after 0 of 4 bytes", ""},
      {"two length bytes", bytes({0, 0}), "unexpected end of stream after 2 of 4 bytes", ""},
      {"part of the payload", be32(10) + "abc", "unexpected end of stream after 7 of 14 bytes", ""},
      {"zero length", be32(0), "", ""},
      {"invalid utf-8", be32(3) + "a\xFF" "b", "invalid UTF-8", ""},
      {"truncated sequence", be32(2) + "a\xE2", "invalid UTF-8", ""},
      {"extra bytes after the frame", be32(2) + "ok" + "junk", "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = connect_pair();
    ASSERT_TRUE(platform::net::write_all(link.client, c.sent, std::nullopt).has_value());
    link.client.close();
    auto got = read_message(link.server, Clock::now() + 5s);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

TEST(Frame, OversizedLengthIsRefusedBeforeThePayload) {
  Link link = connect_pair();
  // The writer stays open: the refusal must not wait for payload bytes.
  ASSERT_TRUE(platform::net::write_all(link.client, be32(MAX_MESSAGE_BYTES + 1) + "abc", std::nullopt).has_value());
  g_largest_alloc = 0;
  auto got = read_message(link.server, Clock::now() + 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Message too large: 16777217 bytes");
  EXPECT_LT(g_largest_alloc.load(), 4096u);
  // Nothing after the length was taken from the stream.
  char rest[8] = {};
  auto n = platform::net::read_some(link.server, rest, sizeof rest, Clock::now() + 5s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(rest, *n), "abc");
}

TEST(Frame, LargestAllowedLengthIsRead) {
  Link link = connect_pair();
  std::string body(MAX_MESSAGE_BYTES - 1, 'a');  // plus the newline: exactly 16 MiB
  std::thread writer([&] { EXPECT_TRUE(write_message(link.client, "", body).has_value()); });
  auto got = read_message(link.server, Clock::now() + 60s);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), MAX_MESSAGE_BYTES);
  EXPECT_EQ(got->back(), '\n');
}

TEST(Frame, StalledPeerHitsTheDeadline) {
  Link link = connect_pair();
  ASSERT_TRUE(platform::net::write_all(link.client, be32(MAX_MESSAGE_BYTES) + "abc", std::nullopt).has_value());
  g_largest_alloc = 0;
  auto got = read_message(link.server, Clock::now() + 200ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("timed out after 7 of"), std::string::npos) << got.error();
  // The buffer followed the three bytes that came, not the 16 MiB announced.
  EXPECT_LT(g_largest_alloc.load(), 1024u * 1024u);

  // A stall inside the length field is bounded too.
  Link other = connect_pair();
  ASSERT_TRUE(platform::net::write_all(other.client, bytes({0}), std::nullopt).has_value());
  got = read_message(other.server, Clock::now() + 100ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("timed out after 1 of 4"), std::string::npos) << got.error();
}

TEST(Frame, WriteToAGonePeerFails) {
  Link link = connect_pair();
  link.server.close();
  // The first writes may still be buffered; a write to the reset connection
  // must then fail as an error, not end the process.
  std::string chunk(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) failed = !write_message(link.client, "", chunk, Clock::now() + 2s).has_value();
  EXPECT_TRUE(failed);
}

}  // namespace

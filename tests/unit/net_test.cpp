#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace platform::net;
using namespace std::chrono_literals;

namespace {

// Reads the descriptor flags with F_GETFD; FD_CLOEXEC set means the descriptor is closed in any
// program started by exec.
bool close_on_exec(const Socket& s) { return (::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Net, LoopbackListenerAcceptsAConnection) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto addr = local_address(*listener);
  ASSERT_TRUE(addr.has_value());
  ASSERT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  EXPECT_NE(*addr, "127.0.0.1:0");

  EXPECT_FALSE(poll_readable(*listener, 0ms));
  // A timeout with nothing pending is not an error: accept succeeds with an empty optional inside.
  auto none = accept(*listener, 20ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto client = connect(*addr, 2000ms);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(poll_readable(*listener, 2000ms));
  auto server = accept(*listener, 2000ms);
  ASSERT_TRUE(server.has_value() && server->has_value());

  for (const Socket* s : {&*listener, &*client, &**server}) EXPECT_TRUE(close_on_exec(*s));

  ASSERT_TRUE(write_all(*client, "ping", std::nullopt).has_value());
  char buf[16];
  auto n = read_some(**server, buf, sizeof buf, Clock::now() + 2s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ping");
  client->close();
  n = read_some(**server, buf, sizeof buf, Clock::now() + 2s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // end of stream
}

TEST(Net, ConnectRefusesBadAddressesWithoutTrying) {
  // Each entry fails validation with "invalid socket address": an empty or missing port, port 0,
  // 65536, non-numeric or negative ports, a hostname, an incomplete IPv4 host, and malformed or
  // portless IPv6 forms.
  for (const char* addr : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:8x",
                           "127.0.0.1:-1", "localhost:80", "1.2.3:80", "[::1]", "::1:80", "[nonsense]:80"}) {
    SCOPED_TRACE(addr);
    auto s = connect(addr, 100ms);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().find("invalid socket address"), std::string::npos) << s.error();
  }
}

TEST(Net, ConnectToAClosedPortFails) {
  std::string addr;
  {
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.has_value());
    addr = *local_address(*listener);
  }
  auto s = connect(addr, 2000ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("refused"), std::string::npos) << s.error();
}

TEST(Net, ReadsAndWritesStopAtTheDeadline) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener.has_value());
  auto client = connect(*local_address(*listener), 2000ms);
  ASSERT_TRUE(client.has_value());
  auto server = accept(*listener, 2000ms);
  ASSERT_TRUE(server.has_value() && server->has_value());

  char buf[4];
  // Nothing was written by the client, so the read waits out the 50 ms deadline.
  auto n = read_some(**server, buf, sizeof buf, Clock::now() + 50ms);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "timed out");

  // Nobody reads the other end: the socket buffers fill and the write gives
  // up at its deadline.
  std::string big(64 << 20, 'x');
  auto w = write_all(*client, big, Clock::now() + 200ms);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "timed out");
}

}  // namespace

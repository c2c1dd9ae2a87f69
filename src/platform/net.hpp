// TCP sockets for the loopback wake-up link: an owning socket handle, reads
// and writes bounded by a deadline, a listener on 127.0.0.1 with a port the
// system chooses, accepting with a time-out, and connecting with a
// time-out. Every socket is closed on exec, and writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Owns one socket descriptor and closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Reads what is available, up to `size` bytes, waiting for data until the
// deadline (none: no limit). Returns the count; 0 means the peer closed its
// end. An interrupted wait or read is retried. Passing the deadline is the
// error "timed out".
std::expected<std::size_t, std::string> read_some(const Socket& s, char* buf, std::size_t size,
                                                  std::optional<Deadline> deadline);

// Writes every byte, waiting for room until the deadline (none: no limit).
// A peer that has gone away is an error, never a signal.
std::expected<void, std::string> write_all(const Socket& s, std::string_view data,
                                           std::optional<Deadline> deadline);

// A listening TCP socket bound to 127.0.0.1 on a port the system chooses.
std::expected<Socket, std::string> listen_loopback();

// The socket's own address as "host:port" ("127.0.0.1:43121").
std::expected<std::string, std::string> local_address(const Socket& s);

// Whether a connection (or, on a connected socket, data or end of stream)
// is waiting, after waiting at most `timeout` (0: just look). A termination
// signal caught through platform::signals ends the wait early with false.
bool poll_readable(const Socket& s, std::chrono::milliseconds timeout);

// Accepts one waiting connection, waiting at most `timeout` for one;
// nothing when none arrived in time.
std::expected<std::optional<Socket>, std::string> accept(const Socket& listener, std::chrono::milliseconds timeout);

// Connects to "a.b.c.d:port" or "[v6]:port", giving up after `timeout`.
// Text that is not such an address is an error without any attempt.
std::expected<Socket, std::string> connect(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace platform::net

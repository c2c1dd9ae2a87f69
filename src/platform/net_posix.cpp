/*
 * Implements the loopback socket helpers. Sockets are opened non-blocking or read and written with
 * MSG_DONTWAIT, and every wait goes through poll in wait_for, with wait_ms turning an optional
 * deadline into poll's timeout. Reads, writes, accepts and connects try the call first and poll
 * only when it would block, so data already buffered is used at once. Socket owns its descriptor
 * and resets it to -1 on close or move. poll_readable leaves its wait to platform::signals, so
 * that a termination signal cuts it short.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/signals.hpp"

namespace platform::net {
namespace {

std::string errno_text() { return std::strerror(errno); }

// Milliseconds for poll(2) until the deadline: -1 without one, never below 0.
int wait_ms(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  // Rounds up, so 0.4 ms left waits 1 ms instead of 0 and does not spin; 1500.2 ms left gives
  // 1501.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A passed deadline still polls once without waiting, so a descriptor that is already ready
  // counts.
  if (left <= 0) return 0;
  // Clamped because poll takes an int.
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

// Waits for `events` on fd until the deadline. True when ready; false when
// the time ran out; an error for a failed poll.
std::expected<bool, std::string> wait_for(int fd, short events, std::optional<Deadline> deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // The timeout is recomputed on each pass, so a retry after EINTR keeps to the original
    // deadline.
    int rc = ::poll(&p, 1, wait_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(errno_text());
  }
}

// Turns a relative timeout into one fixed steady-clock deadline, so repeated waits inside a call
// share it.
Deadline after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closes the old descriptor first so that it is not leaked.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  // Resetting to -1 makes a second close, or the destructor after it, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, std::string> read_some(const Socket& s, char* buf, std::size_t size,
                                                  std::optional<Deadline> deadline) {
  while (true) {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, so the deadline is
    // kept by the poll below.
    ssize_t n = ::recv(s.fd(), buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text());
    // After readiness the loop returns to recv, which may still find nothing and poll again.
    auto ready = wait_for(s.fd(), POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::string("timed out"));
  }
}

std::expected<void, std::string> write_all(const Socket& s, std::string_view data,
                                           std::optional<Deadline> deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of SIGPIPE; a partial send trims the
    // sent prefix and loops.
    ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text());
    auto ready = wait_for(s.fd(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::string("timed out"));
  }
  return {};
}

std::expected<Socket, std::string> listen_loopback() {
  // Non-blocking, so that an accept after a connection vanished from the
  // backlog returns at once instead of waiting for the next one.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(errno_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; local_address reports which one.
  addr.sin_port = 0;
  // Bound to loopback only, in network byte order, so other hosts cannot reach the listener.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno_text());
  if (::listen(s.fd(), SOMAXCONN) != 0) return std::unexpected(errno_text());
  return s;
}

std::expected<std::string, std::string> local_address(const Socket& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Fills in the bound address, including the port the system chose.
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(errno_text());
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // IPv6 hosts are bracketed so the last colon still separates the port, the form connect
    // parses.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return std::unexpected(std::string("not an internet socket"));
}

bool poll_readable(const Socket& s, std::chrono::milliseconds timeout) {
  // A termination signal that the process catches ends the wait early, so
  // that a listener waiting for its next connection can shut down at once.
  return platform::signals::wait_readable(s.fd(), timeout) == platform::signals::Wake::Ready;
}

std::expected<std::optional<Socket>, std::string> accept(const Socket& listener, std::chrono::milliseconds timeout) {
  auto deadline = after(timeout);
  while (true) {
    // The listener is non-blocking, so an empty queue gives EAGAIN. The accepted socket gets only
    // SOCK_CLOEXEC and so blocks.
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    // ECONNABORTED means a queued connection was reset before it was taken; try the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text());
    auto ready = wait_for(listener.fd(), POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    // Running out of time is no error, only an empty optional.
    if (!*ready) return std::optional<Socket>();
  }
}

std::expected<Socket, std::string> connect(std::string_view address, std::chrono::milliseconds timeout) {
  auto bad = [&] { return std::unexpected("invalid socket address: " + std::string(address)); };
  // The last colon splits off the port, so IPv6 hosts may contain colons.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  // At most five digits keeps port from overflowing before the range check; "65536" passes here
  // and is rejected below.
  if (port_text.empty() || port_text.size() > 5) return bad();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return bad();

  sockaddr_storage addr{};
  socklen_t len = 0;
  // Brackets mark IPv6 and are stripped before parsing; anything else must be a dotted IPv4
  // literal, as no names are resolved.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) return bad();
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return bad();
    len = sizeof *a;
  }

  // Non-blocking, so connect returns at once with EINPROGRESS and poll can enforce the timeout.
  Socket s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(errno_text());
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // On a non-blocking socket an interrupted connect carries on in the background, so it is
    // waited for like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(errno_text());
    auto ready = wait_for(s.fd(), POLLOUT, after(timeout));
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::string("connection timed out"));
    int err = 0;
    socklen_t err_len = sizeof err;
    // Writability only says that the attempt finished; SO_ERROR holds its outcome, 0 on success
    // or, for example, ECONNREFUSED when nothing listens.
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(errno_text());
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  }
  // Back to a plain blocking stream; reads and writes bound themselves.
  int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace platform::net

#include "common/listener.hpp"

#include <algorithm>
#include <climits>
#include <utility>
#include <variant>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vellery.hpp"
#include "platform/env.hpp"

namespace common::listener {
namespace {

using platform::net::Clock;
using platform::net::Deadline;

std::uint32_t clamp_timeout(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms < 0) return 0;
  if (ms > INT32_MAX) return INT32_MAX;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::expected<Listener, std::string> Listener::bind(std::string_view id, std::chrono::milliseconds accept_timeout) {
  auto info_path = common::vellery::info_file(id);
  if (!info_path) return std::unexpected("invalid perch id '" + std::string(id) + "'");

  Listener l;
  l.id_ = std::string(id);
  l.vellery_dir_ = common::vellery::vellery_dir();
  l.info_path_ = std::move(*info_path);

  auto sock = platform::net::listen_loopback();
  if (!sock) return std::unexpected("Failed to bind TCP listener: " + sock.error());
  auto address = platform::net::local_address(*sock);
  if (!address) return std::unexpected("Failed to get local address: " + address.error());
  if (auto r = common::registry::register_agent(l.id_, *address, l.vellery_dir_); !r) {
    return std::unexpected("Failed to register address: " + r.error());
  }
  // Only now does the listener own a registry row; until here the socket
  // closes on return without any release step.
  l.socket_ = std::move(*sock);
  l.address_ = std::move(*address);
  l.owner_pid_ = static_cast<std::uint32_t>(platform::env::current_pid());
  l.accept_timeout_ms_ = clamp_timeout(accept_timeout);
  return l;
}

std::optional<std::string> Listener::blocking_until(Deadline deadline) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  long long wait = std::min<long long>({std::max<long long>(left, 0), INT32_MAX, accept_timeout_ms_});
  if (!poll_readable(socket_, static_cast<std::int32_t>(wait))) return std::nullopt;
  return accept_one(deadline);
}

std::optional<std::string> Listener::accept_one(std::optional<Deadline> read_by) const {
  auto conn = platform::net::accept(socket_, std::chrono::milliseconds(0));
  if (!conn || !*conn) return std::nullopt;
  Deadline limit = std::max(read_by.value_or(Deadline::min()), Clock::now() + kMinReadTime);
  auto payload = common::protocol::read_message(**conn, limit);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      vellery_dir_(std::move(other.vellery_dir_)),
      info_path_(std::move(other.info_path_)),
      address_(std::move(other.address_)),
      socket_(std::move(other.socket_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      owner_pid_(other.owner_pid_),
      disarmed_(other.disarmed_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    vellery_dir_ = std::move(other.vellery_dir_);
    info_path_ = std::move(other.info_path_);
    address_ = std::move(other.address_);
    socket_ = std::move(other.socket_);
    accept_timeout_ms_ = other.accept_timeout_ms_;
    owner_pid_ = other.owner_pid_;
    disarmed_ = other.disarmed_;
  }
  return *this;
}

Listener::~Listener() { release(); }

void Listener::release() noexcept {
  // A moved-from listener holds no socket and owns nothing to withdraw.
  if (!socket_.valid()) return;
  if (!disarmed_) {
    try {
      (void)common::registry::unregister(id_, owner_pid_, vellery_dir_);
    } catch (...) {
    }
    try {
      mark_info_busy(info_path_, owner_pid_);
    } catch (...) {
    }
  }
  try {
    keep_waiting_frames();
  } catch (...) {
  }
  socket_.close();
}

void Listener::keep_waiting_frames() const {
  // A sender that connected before the row was withdrawn counts its frame
  // as delivered once written; closing the socket would drop it unread. So
  // whatever waits in the backlog now goes into the perch's spool, where the
  // next poll finds it. Bounded, so that a release never hangs on a stalled
  // or endless stream of peers.
  auto give_up = Clock::now() + kReleaseDrainTime;
  for (int taken = 0; taken < kReleaseDrainFrames && Clock::now() < give_up; ++taken) {
    auto conn = platform::net::accept(socket_, std::chrono::milliseconds(0));
    if (!conn || !*conn) return;
    auto payload = common::protocol::read_message(**conn, std::min(give_up, Clock::now() + kMinReadTime));
    if (!payload) continue;
    auto message = common::protocol::decode_payload(*payload);
    (void)common::spool::spool_message(id_, message.reply_to, message.body, vellery_dir_);
  }
}

bool poll_readable(const platform::net::Socket& listener, std::int32_t wait_ms) {
  return platform::net::poll_readable(listener, std::chrono::milliseconds(std::max<std::int32_t>(wait_ms, 0)));
}

void mark_info_busy(const std::filesystem::path& info_path, std::optional<std::uint32_t> only_if_owner) {
  try {
    auto info = common::types::read_info(info_path);
    if (!info) return;
    if (only_if_owner) {
      // A poll that started after this listener was bound has written its
      // own pid there, and its record must not be turned busy.
      const auto* pid = std::get_if<std::uint32_t>(&info->pid);
      if (pid == nullptr || *pid != *only_if_owner) return;
    }
    info->pid = std::string("BUSY");
    (void)common::types::write_info(info_path, *info);
  } catch (...) {
  }
}

}  // namespace common::listener

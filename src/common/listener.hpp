// The wake-up listener of a receiving poll: a TCP socket on 127.0.0.1 whose
// address is published in the agent registry under the perch id, so that a
// sender can wake the poll with one frame. The owner asks it, slice by
// slice, to wait for a connection and read one frame from it; giving it up
// withdraws the registry row and marks the perch record busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace common::listener {

// The shortest time an accepted connection is given to deliver its whole
// frame, however close the caller's deadline is.
inline constexpr std::chrono::milliseconds kMinReadTime{2000};
// At release: how long, and how many waiting frames, are saved to the spool.
inline constexpr std::chrono::milliseconds kReleaseDrainTime{2000};
inline constexpr int kReleaseDrainFrames = 256;

class Listener {
 public:
  // Binds 127.0.0.1 on a port the system chooses and registers the id with
  // that address and this process's id. The accept time-out is the longest
  // single wait of blocking_until; below 0 counts as 0, above 2147483647 ms
  // as that. Failure texts: "invalid perch id '{}'" (an id that cannot name
  // a perch folder), "Failed to bind TCP listener: {}", "Failed to get local
  // address: {}", "Failed to register address: {}"; nothing is left bound or
  // registered after a failure. The vellery folder is created when missing
  // (a fatal stop when it cannot be); the perch folder is not.
  static std::expected<Listener, std::string> bind(std::string_view id, std::chrono::milliseconds accept_timeout);

  // One wait slice: waits for a connection no longer than the accept
  // time-out and never past the deadline (a deadline already passed only
  // looks), then reads one frame from it as accept_one does, given until
  // the deadline or kMinReadTime, whichever is later. The frame's payload as
  // sent (header and trailing line feed included), or nothing: no
  // connection in time, or a connection that did not deliver a whole valid
  // frame in its time.
  std::optional<std::string> blocking_until(platform::net::Deadline deadline) const;

  // Accepts one waiting connection (without waiting for one), reads one
  // frame and closes it. The read may take until `read_by` or kMinReadTime
  // from now, whichever is later, so that a peer that stalls part-way cannot
  // hold the caller. Nothing for no connection, a failed accept, a short or
  // stalled stream, a length above 16 MiB or a payload that is not UTF-8.
  std::optional<std::string> accept_one(std::optional<platform::net::Deadline> read_by = std::nullopt) const;

  // From now on, releasing the listener only closes its socket and leaves
  // the registry row and info.json alone (for an owner that hands the perch
  // over to another process).
  void disarm() { disarmed_ = true; }
  bool disarmed() const { return disarmed_; }

  const std::string& id() const { return id_; }
  // The registered address, "127.0.0.1:{port}".
  const std::string& address() const { return address_; }
  std::uint32_t accept_timeout_ms() const { return accept_timeout_ms_; }
  const platform::net::Socket& socket() const { return socket_; }

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Release. Unless disarmed: deletes the registry row of the id while it
  // still belongs to this process, then rewrites info.json with pid "BUSY"
  // when the record still names this process (a newer poll of the same
  // perch keeps its row and record); every error is dropped. Then the
  // frames of connections still waiting unaccepted are read (for at most
  // kReleaseDrainTime) and put into the perch's spool, so that a message its
  // sender counts as delivered is not lost; then the socket is closed.
  ~Listener();

 private:
  Listener() = default;
  void release() noexcept;
  void keep_waiting_frames() const;

  std::string id_;
  std::filesystem::path vellery_dir_;
  std::filesystem::path info_path_;
  std::string address_;
  platform::net::Socket socket_;
  std::uint32_t accept_timeout_ms_ = 500;
  std::uint32_t owner_pid_ = 0;  // the process id written into the registry row
  bool disarmed_ = false;
};

// Whether a connection is waiting on the listening socket, after waiting at
// most `wait_ms` (0 or less: just look). A failed wait counts as none.
bool poll_readable(const platform::net::Socket& listener, std::int32_t wait_ms);

// Rewrites the perch record at the path with pid "BUSY", every other field
// kept (keys the record does not know are not written back). A missing or
// unreadable record is left as it is; a write failure is dropped. With
// only_if_owner, a record whose pid is not that process is left alone too.
void mark_info_busy(const std::filesystem::path& info_path,
                    std::optional<std::uint32_t> only_if_owner = std::nullopt);

}  // namespace common::listener

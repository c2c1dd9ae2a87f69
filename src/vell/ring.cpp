/*
 * Runs the ring command: it checks the ids, reads the body, opens a ReplyPerch under an id built
 * from the sender and this process's pid, delivers the body from that id and waits for the first
 * answer. ReplyPerch owns the perch's folder, record and optional listener, and run keeps it as a
 * local, so each return after the perch is opened withdraws it through the destructor. The wait
 * alternates between the perch's spool and its listener in slices of at most kSpoolLook, until an
 * answer comes, the deadline passes or a signal is caught.
 */
#include "vell/ring.hpp"

#include <charconv>
#include <filesystem>
#include <utility>

#include "common/fatal.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vellery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "vell/poll.hpp"
#include "vell/send.hpp"

namespace vell::ring {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one wait for a frame lasts before the spool is looked at again.
constexpr std::chrono::milliseconds kSpoolLook{500};

void say(const std::string& text) {
  std::fprintf(stderr, "[vell] ring: %s\n", text.c_str());
  std::fflush(stderr);
}

// The reply perch of one ring: set up in the data home for the length of
// the wait and withdrawn, registry row and folder, when it goes.
class ReplyPerch {
 public:
  // The steps run in a fixed order: the stale folder is removed, then the folder and info.json are
  // made, then the listener is bound, and the ready file is touched last, so a sender that sees
  // ready also finds the record. A failed info.json write is ignored, and a failed bind leaves
  // listener_ empty.
  static std::expected<ReplyPerch, std::string> open(std::string id) {
    auto dir = common::vellery::perch_dir(id);
    if (!dir) return std::unexpected("invalid reply perch id '" + id + "'");
    // A folder of this id can only be left over from an earlier ring of a
    // process that had this pid; its answers are not ours.
    std::error_code ec;
    fs::remove_all(*dir, ec);
    auto made = vell::poll::prepare_perch_folder(id);
    if (!made) return std::unexpected(made.error());
    ReplyPerch p;
    p.id_ = std::move(id);
    p.dir_ = *made;
    auto info = common::types::InfoJson::create(p.id_, "ring", static_cast<std::uint32_t>(platform::env::current_pid()),
                                                common::vellery::generate_session_id(),
                                                common::types::PerchState::Listener, common::types::get_parent_pid(),
                                                std::nullopt);
    (void)common::types::write_info(p.dir_ / "info.json", info);
    if (auto bound = common::listener::Listener::bind(p.id_, kSpoolLook)) {
      p.listener_.emplace(std::move(*bound));
    } else {
      say(bound.error() + "; waiting for an answer through the spool only");
    }
    (void)platform::fs::touch(p.dir_ / "ready");
    return p;
  }

  // Empties the source's folder path and listener, so the moved-from object's destructor removes
  // nothing and withdraws no registry row; with copying and move-assignment deleted, one object
  // alone owns the perch.
  ReplyPerch(ReplyPerch&& other) noexcept
      : id_(std::move(other.id_)), dir_(std::exchange(other.dir_, fs::path())), listener_(std::move(other.listener_)) {
    other.listener_.reset();
  }
  ReplyPerch(const ReplyPerch&) = delete;
  ReplyPerch& operator=(const ReplyPerch&) = delete;
  ReplyPerch& operator=(ReplyPerch&&) = delete;

  ~ReplyPerch() {
    listener_.reset();  // withdraws the registry row
    // An empty path marks a moved-from object; removal errors are swallowed so the destructor
    // never throws.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  const std::string& id() const { return id_; }

  // The first answer to arrive before the deadline, as its line.
  std::optional<std::string> wait_answer(Clock::time_point deadline) {
    // Each pass looks at the spool before it tests the deadline, so a row stored just before time
    // runs out is still taken. A slice ends at the deadline or kSpoolLook from now, whichever is
    // nearer: with 1200 ms left, the waits are 500, 500 and 200 ms. A caught signal ends the loop
    // with nothing, and run tells that case apart from a time-out.
    while (platform::signals::caught() == 0) {
      if (auto row = take_spooled()) return row;
      auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      auto slice = std::min(deadline, now + kSpoolLook);
      // Without a listener the pause is the slice rounded up to whole milliseconds, so a remainder
      // below 1 ms is not rounded down to a zero wait.
      if (listener_) {
        if (auto payload = listener_->blocking_until(slice))
          return vell::poll::delivery_line(vell::poll::from_frame(*payload));
      } else {
        (void)platform::signals::wait_readable(-1, std::chrono::ceil<std::chrono::milliseconds>(slice - now));
      }
    }
    return std::nullopt;
  }

 private:
  ReplyPerch() = default;

  // An answer whose sender could not reach the listener waits in the spool.
  std::optional<std::string> take_spooled() {
    auto rows = common::spool::peek_all(id_, common::vellery::vellery_dir());
    if (!rows || rows->empty()) return std::nullopt;
    const auto& row = rows->front();
    return vell::poll::delivery_line({row.from_id, row.body});
  }

  std::string id_;
  fs::path dir_;
  std::optional<common::listener::Listener> listener_;
};

}  // namespace

// Sender "alice" and pid 4242 give "alice-ring4242". A 60-byte sender with pid 12345 gets a
// 10-byte suffix, so the sender is cut to 54 bytes. The suffix is at most 15 bytes, so the cut
// length never goes below zero.
std::string reply_perch_id(std::optional<std::string_view> sender, std::uint32_t pid) {
  std::string suffix = "-ring" + std::to_string(pid);
  std::string base(sender && !sender->empty() ? *sender : std::string_view("ring"));
  if (base.size() + suffix.size() > 64) base.resize(64 - suffix.size());
  return base + suffix;
}

std::chrono::milliseconds answer_wait() {
  auto text = platform::env::get(ANSWER_WAIT_ENV);
  if (!text) return DEFAULT_ANSWER_WAIT;
  long long ms = 0;
  // The whole text must be digits: "1500" gives 1500 ms, while "1500ms", " 1500", "0", "-5" or
  // anything above INT32_MAX falls back to the default.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms < 1 || ms > INT32_MAX) return DEFAULT_ANSWER_WAIT;
  return std::chrono::milliseconds(ms);
}

int run(const cli::Commands::Ring& a, std::FILE* in) {
  if (auto bad = common::id_validate::validate_id(a.target); !bad) {
    say(bad.error().message());
    return common::exit_code::usage;
  }
  if (a.from) {
    if (auto bad = common::id_validate::validate_id(*a.from); !bad) {
      say(bad.error().message());
      return common::exit_code::usage;
    }
  }
  // The body is read and checked before anything is made on disk, so a refused message leaves no
  // reply perch behind.
  auto read = vell::send::read_body(in);
  if (!read) {
    say(read.error().text);
    return read.error().exit_code;
  }
  const std::string body = std::move(*read);

  const auto wait = answer_wait();
  // Set before the perch exists, so a termination during the wait ends wait_answer through
  // caught() and run returns normally, letting the destructor withdraw the perch.
  platform::signals::catch_termination();
  auto perch = ReplyPerch::open(reply_perch_id(a.from, static_cast<std::uint32_t>(platform::env::current_pid())));
  if (!perch) {
    say(perch.error());
    return common::exit_code::unavailable;
  }
  // The reply perch's id goes out as the sender, so the target's answer is addressed to this
  // perch.
  if (auto sent = vell::send::try_deliver(a.target, perch->id(), body); !sent) {
    say("could not deliver the message to " + a.target + ": " + sent.error());
    return common::exit_code::unavailable;
  }

  auto line = perch->wait_answer(Clock::now() + wait);
  // Checked before the empty answer, which a signal also yields, so that an interrupted wait is
  // not reported as a time-out.
  if (platform::signals::caught() != 0) return common::exit_code::ended;
  if (!line) {
    say("no answer from " + a.target + " within " + std::to_string(wait.count()) + " ms");
    return common::exit_code::unavailable;
  }
  if (!vell::poll::write_line(stdout, *line)) return common::exit_code::unavailable;
  return common::exit_code::ok;
}

}  // namespace vell::ring

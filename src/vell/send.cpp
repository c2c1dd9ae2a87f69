#include "vell/send.hpp"

#include <chrono>
#include <optional>

#include "common/fatal.hpp"
#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/stream.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/vellery.hpp"
#include "platform/net.hpp"

namespace vell::send {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// platform::net::connect refuses a text that is no socket address with an
// error of this prefix, before any attempt to connect.
constexpr std::string_view kNotAnAddress = "invalid socket address";

// Tries the wake-up frame; true when one was written.
bool send_frame(std::string_view target, std::string_view sender, std::string_view body,
                const std::filesystem::path& vellery) {
  // A listener refuses such a frame unread: it would be lost.
  if (common::protocol::payload_size(sender, body) > common::protocol::MAX_MESSAGE_BYTES) return false;

  auto address = common::registry::lookup_address(target, vellery);
  if (!address) return false;
  auto conn = platform::net::connect(*address, kConnectTimeout);
  if (!conn) {
    if (conn.error().starts_with(kNotAnAddress)) return false;  // the row is left alone
    // Nobody listens there. A row whose process is gone will never be
    // served again; a live (or unknown) process keeps its row. The delete
    // names the pid looked up, so a row that a new listener registered in
    // the meantime stays.
    if (auto pid = common::registry::lookup_pid(target, vellery); pid && !common::types::is_process_alive(*pid)) {
      (void)common::registry::unregister(target, *pid, vellery);
    }
    return false;
  }
  return common::protocol::write_message(*conn, sender, body).has_value();
}

std::optional<std::string_view> opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::string quoted(std::string_view id) { return "'" + std::string(id) + "'"; }

int refuse(std::FILE* err, const std::string& line) {
  std::fprintf(err, "[vell] %s\n", line.c_str());
  return common::exit_code::usage;
}

int fail(std::FILE* err, const std::string& line) {
  std::fprintf(err, "[vell] %s\n", line.c_str());
  return common::exit_code::unavailable;
}

// The one flow of `send` and `reply`: checks, reads and delivers.
// A sender that is given must be an agent id; none means anonymous.
int send_message(std::string_view recipient, std::optional<std::string_view> sender, bool deferred, std::FILE* in,
                 std::FILE* err) {
  if (auto v = common::id_validate::validate_id(recipient); !v) return refuse(err, v.error().message());
  if (sender) {
    if (auto v = common::id_validate::validate_id(*sender); !v) return refuse(err, v.error().message());
  }
  std::string_view from = sender.value_or("");

  auto body = read_body(in);
  if (!body) {
    std::fprintf(err, "[vell] %s\n", body.error().text.c_str());
    return body.error().exit_code;
  }

  std::expected<void, std::string> stored;
  if (deferred) {
    stored = common::spool::spool_message_deferred(recipient, from, *body, common::vellery::vellery_dir());
  } else {
    stored = try_deliver(recipient, from, *body);
  }
  if (!stored) return fail(err, "could not deliver the message to " + quoted(recipient) + ": " + stored.error());
  return common::exit_code::ok;
}

}  // namespace

std::expected<std::string, BodyRefusal> read_body(std::FILE* in) {
  auto body = common::stream::read_all(in);
  if (!body) {
    return std::unexpected(BodyRefusal{common::exit_code::unavailable,
                                       "cannot read the message from standard input: " + body.error()});
  }
  if (!common::utf8::is_valid(*body)) {
    return std::unexpected(BodyRefusal{common::exit_code::usage, "the message on standard input is not valid UTF-8"});
  }
  // `echo text | vell send ...` ends the text with a line break that is not
  // part of the message.
  while (!body->empty() && (body->back() == '\n' || body->back() == '\r')) body->pop_back();
  if (body->empty()) {
    return std::unexpected(BodyRefusal{common::exit_code::usage, "empty message: the message is read from standard input"});
  }
  return std::move(*body);
}

std::expected<void, std::string> try_deliver(std::string_view target, std::string_view sender,
                                             std::string_view body) {
  if (!common::vellery::is_valid_perch_id(target)) return std::unexpected("invalid perch id " + quoted(target));
  std::filesystem::path vellery = common::vellery::vellery_dir();
  if (send_frame(target, sender, body, vellery)) return {};
  return common::spool::spool_message(target, sender, body, vellery);
}

void deliver(std::string_view target, std::string_view sender, std::string_view body) {
  (void)try_deliver(target, sender, body);
}

void deliver_body(std::string_view target, std::string_view sender, std::string_view body) {
  deliver(target, sender, body);
}

void deliver_body_anonymous(std::string_view target, std::string_view body) { deliver(target, "", body); }

bool perch_exists(std::string_view id) {
  auto info = common::vellery::info_file(id);
  std::error_code ec;
  return info && std::filesystem::exists(*info, ec);
}

bool target_online(std::string_view id) {
  auto ready = common::vellery::ready_file(id);
  std::error_code ec;
  if (!ready || !std::filesystem::exists(*ready, ec)) return false;
  auto dir = *common::vellery::perch_dir(id);
  auto pid = common::types::get_pid_from_info(dir);
  if (!pid) return true;
  if (common::types::is_process_alive(*pid)) return true;
  auto parent = common::types::get_parent_pid_from_info(dir);
  return parent && common::types::is_process_alive(*parent);
}

int run_send(const cli::Commands::Send& args, std::FILE* in, std::FILE* err) {
  if (!args.reply_to) return send_message(args.target, opt(args.from), args.deferred, in, err);
  if (args.from) {
    return refuse(err, "with --reply-to the message goes to REPLY_TO from TARGET (your own id); FROM is not taken");
  }
  return send_message(*args.reply_to, args.target, args.deferred, in, err);
}

int run_reply(const cli::Commands::Reply& args, std::FILE* in, std::FILE* err) {
  return send_message(args.sender, opt(args.my_id), false, in, err);
}

}  // namespace vell::send

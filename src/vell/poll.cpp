#include "vell/poll.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "common/fatal.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/vellery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "vell/new_alarm.hpp"
#include "vell/send.hpp"

namespace vell::poll {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPsycheSuffix = "-psyche";

// Spans of time beyond a century are cut to one, so that a hand-edited
// alarm epoch or an enormous option value never overflows the clock.
constexpr std::int64_t kCenturySecs = 100LL * 365 * 86400;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
  std::string out(text);
  // The ampersand goes first so that the entities added after it stay as
  // they are.
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string event_body_escape(std::string_view text) {
  std::string out = event_attr_escape(text);
  replace_all(out, "\n", "<br>");
  return out;
}

bool body_is_typed_event_envelope(std::string_view text) {
  return text.starts_with("<EVENT ") && text.ends_with("</EVENT>");
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  auto open = text.find("<EVENT ");
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view key = "from=\"";
  auto at = text.find(key, open);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + key.size();
  auto end = text.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  std::string value(text.substr(start, end - start));
  // The exact inverse of the attribute rule: "&amp;" last, so that an
  // escaped "&lt;" written as "&amp;lt;" comes back as "&lt;".
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&amp;", "&");
  return value;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" + event_attr_escape(path) +
         "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

std::string compose_msg_event(std::string_view from, std::string_view body) {
  return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" + event_body_escape(body) + "</EVENT>";
}

// --- The poll's helpers ------------------------------------------------

std::vector<std::pair<std::string, std::string>> scan_drop_files(const fs::path& working_folder,
                                                                 std::string_view agent_id) {
  std::vector<std::pair<std::string, std::string>> out;
  // An id that cannot name a single file names no drop file either.
  if (!common::vellery::is_valid_perch_id(agent_id)) return out;
  const fs::path folder = working_folder / ".claude";
  for (std::string_view kind : {std::string_view("commune"), std::string_view("signoff")}) {
    fs::path candidate = folder / (std::string(agent_id) + "-" + std::string(kind) + ".md");
    std::error_code ec;
    if (!fs::exists(candidate, ec) || ec) continue;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) resolved = candidate;
    out.emplace_back(std::string(kind), common::vellery::to_forward_slash(resolved));
  }
  return out;
}

bool is_handoff_child() { return platform::env::get(common::handoff::HANDOFF_CHILD_ENV).has_value(); }

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

Clock::time_point compute_loop_deadline(std::uint64_t base_interval_ms, std::optional<std::int64_t> next_alarm_epoch) {
  const auto now = Clock::now();
  const std::uint64_t base_ms = std::min<std::uint64_t>(base_interval_ms, kCenturySecs * 1000);
  const auto base = now + std::chrono::milliseconds(static_cast<std::int64_t>(base_ms));
  if (!next_alarm_epoch) return base;
  const std::int64_t wall = vell::new_alarm::now_secs();  // never below 0
  const std::int64_t delay = *next_alarm_epoch > wall ? *next_alarm_epoch - wall : 0;
  // An alarm that falls after the base cannot move the deadline; deciding
  // that in whole seconds first keeps far-off epochs out of the clock.
  if (static_cast<std::uint64_t>(delay) > base_ms / 1000) return base;
  const auto alarm = now + std::chrono::seconds(delay);
  return alarm < base ? alarm : base;
}

std::vector<std::string> argv_rewrite(std::string_view agent_id, bool live, bool psyche) {
  std::vector<std::string> out{"poll", std::string(agent_id), "listen"};
  if (psyche) out.emplace_back("--psyche");
  else if (live) out.emplace_back("--live");
  return out;
}

// --- Writing deliveries -------------------------------------------------

Delivery split_received(std::string_view text) { return common::protocol::split_reply_to(text); }

Delivery from_frame(std::string_view payload) { return common::protocol::decode_payload(payload); }

std::string delivery_line(const Delivery& d) {
  // A body passed through as it is must still be one line: one that holds
  // a line feed is wrapped (and so escaped) like any other message.
  bool pass = (body_is_typed_event_envelope(d.body) || body_skips_event_wrap(d.body)) &&
              d.body.find('\n') == std::string::npos;
  return pass ? d.body : compose_msg_event(d.reply_to, d.body);
}

std::string pulse_line(std::int64_t epoch_secs) {
  return "PULSE_TRIGGER (" + common::time::format_utc_rfc3339(epoch_secs) + ")";
}

bool write_line(std::FILE* out, std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
  if (std::fputc('\n', out) == EOF) return false;
  return std::fflush(out) == 0;
}

// --- Perches ------------------------------------------------------------

std::optional<std::string> refuse_poll_id(std::string_view id) {
  auto agent = common::id_validate::validate_id(id);
  if (agent) return std::nullopt;
  if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix) &&
      common::id_validate::validate_id(id.substr(0, id.size() - kPsycheSuffix.size())))
    return std::nullopt;
  return agent.error().message();
}

std::expected<fs::path, std::string> prepare_perch_folder(std::string_view id) {
  auto dir = common::vellery::perch_dir(id);
  if (!dir) return std::unexpected("invalid perch id '" + std::string(id) + "'");
  if (auto r = platform::fs::create_private_dirs(*dir / "inbox"); !r)
    return std::unexpected("cannot create perch folder " + dir->string() + ": " + r.error());
  return *dir;
}

// --- Commands -------------------------------------------------------------

namespace {

void warn(std::FILE* err, const std::string& text) {
  std::fprintf(err, "[vell] %s\n", text.c_str());
  std::fflush(err);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(platform::env::current_pid()); }

// Marks the record busy when it still names this process; the listener's
// release does the same for a poll that has one.
void mark_busy_if_owned(const fs::path& info_path) {
  try {
    auto info = common::types::read_info(info_path);
    if (!info) return;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    if (pid == nullptr || *pid != own_pid()) return;
    info->pid = std::string("BUSY");
    (void)common::types::write_info(info_path, *info);
  } catch (...) {
  }
}

Clock::time_point after_secs(Clock::time_point from, std::int64_t secs) {
  return from + std::chrono::seconds(std::clamp<std::int64_t>(secs, 0, kCenturySecs));
}

// The alarm list of a live Self, read again whenever its file changes
// (new-alarm appends to it while the poll runs).
class AlarmCache {
 public:
  explicit AlarmCache(std::optional<fs::path> store) : store_(std::move(store)) {}

  std::vector<vell::new_alarm::AlarmEntry>& entries() {
    if (store_) {
      std::error_code ec;
      auto mtime = fs::last_write_time(*store_, ec);
      std::optional<fs::file_time_type> now_mtime;
      if (!ec) now_mtime = mtime;
      if (!loaded_ || now_mtime != mtime_) {
        auto loaded = vell::new_alarm::load_with_mtime(*store_);
        entries_ = std::move(loaded.entries);
        mtime_ = loaded.mtime;
        loaded_ = true;
      }
    }
    return entries_;
  }
  const std::optional<fs::path>& store() const { return store_; }

 private:
  std::optional<fs::path> store_;
  std::vector<vell::new_alarm::AlarmEntry> entries_;
  std::optional<fs::file_time_type> mtime_;
  bool loaded_ = false;
};

// Announces a live Self's drop files to its psyche: a new or rewritten file
// at once, a file that is still present again after
// DROP_REANNOUNCE_INTERVAL, so that a psyche busy with a long run is not
// flooded with repeats of the same file.
class DropAnnouncer {
 public:
  DropAnnouncer(std::string self_id, fs::path working_folder)
      : self_id_(std::move(self_id)), psyche_id_(self_id_ + std::string(kPsycheSuffix)),
        working_folder_(std::move(working_folder)) {}

  void scan() {
    auto found = scan_drop_files(working_folder_, self_id_);
    std::map<std::string, Seen> next;
    const auto now = Clock::now();
    for (const auto& [kind, path] : found) {
      std::error_code ec;
      auto mtime = fs::last_write_time(fs::path(path), ec);
      if (ec) mtime = fs::file_time_type::min();
      auto old = seen_.find(kind);
      bool fresh = old == seen_.end() || old->second.path != path || old->second.mtime != mtime;
      if (!fresh && now - old->second.announced < DROP_REANNOUNCE_INTERVAL) {
        next.emplace(kind, old->second);
        continue;
      }
      try {
        vell::send::deliver_body(psyche_id_, self_id_, compose_file_drop_event(kind, path, self_id_));
      } catch (...) {
        // Best effort: the file is announced again on a later pass.
      }
      next.emplace(kind, Seen{path, mtime, now});
    }
    seen_ = std::move(next);
  }

 private:
  struct Seen {
    std::string path;
    fs::file_time_type mtime;
    Clock::time_point announced;
  };
  std::string self_id_;
  std::string psyche_id_;
  fs::path working_folder_;
  std::map<std::string, Seen> seen_;
};

enum class Step { Continue, Done, Ended, Failed };

// One running poll: its perch, its listener (when it could be set up) and
// the rows it has written but could not yet mark delivered.
class PollRun {
 public:
  // A live Self with a known working folder watches that folder's drop
  // files.
  PollRun(const cli::Commands::Poll& args, fs::path info_path, std::optional<common::listener::Listener> listener,
          std::optional<fs::path> working_folder)
      : args_(args), info_path_(std::move(info_path)), listener_(std::move(listener)),
        live_self_(args.live && !args.psyche),
        alarms_(live_self_ ? vell::new_alarm::store_path(args.id) : std::nullopt) {
    if (live_self_ && working_folder) drops_.emplace(args.id, std::move(*working_folder));
    quiet_since_ = Clock::now();
  }

  ~PollRun() {
    if (!listener_) mark_busy_if_owned(info_path_);
  }

  PollRun(const PollRun&) = delete;
  PollRun& operator=(const PollRun&) = delete;

  int loop() {
    while (true) {
      if (platform::signals::caught() != 0) return common::exit_code::ended;
      std::optional<std::int64_t> next_alarm;
      if (live_self_) next_alarm = self_duties();
      if (Step s = take_spool(); s != Step::Continue) return code(s);

      auto deadline = compute_loop_deadline(BASE_INTERVAL_MS, next_alarm);
      if (auto pulse = pulse_at(); pulse && *pulse < deadline) deadline = *pulse;
      if (Step s = wait_frames(deadline); s != Step::Continue) return code(s);

      if (auto pulse = pulse_at(); pulse && Clock::now() >= *pulse) {
        if (!emit(pulse_line(vell::new_alarm::now_secs()))) return code(Step::Failed);
        return common::exit_code::ok;
      }
    }
  }

 private:
  static int code(Step s) {
    switch (s) {
      case Step::Done:
        return common::exit_code::ok;
      case Step::Ended:
        return common::exit_code::ended;
      default:
        return common::exit_code::unavailable;
    }
  }

  // The pulse falls due this long after the last line written (or the
  // start), so a stream that keeps receiving never pulses in between.
  std::optional<Clock::time_point> pulse_at() const {
    if (!args_.pulse_interval) return std::nullopt;
    return after_secs(quiet_since_, *args_.pulse_interval);
  }

  // Writes one line; false when standard output refused it.
  bool emit(std::string_view line) {
    if (!write_line(stdout, line)) {
      if (platform::signals::caught() == 0) warn(stderr, "poll: cannot write to standard output; stopping");
      return false;
    }
    quiet_since_ = Clock::now();
    return true;
  }

  Step after_emit() const { return args_.once ? Step::Done : Step::Continue; }

  std::optional<std::int64_t> self_duties() {
    if (alarms_.store()) {
      auto& cache = alarms_.entries();
      try {
        vell::new_alarm::drain_due_into_cache(cache, args_.id, *alarms_.store());
      } catch (...) {
        // A failed firing leaves the alarm in its file for the next pass.
      }
    }
    if (drops_) drops_->scan();
    return alarms_.store() ? vell::new_alarm::next_pulse_epoch(alarms_.entries()) : std::nullopt;
  }

  // Marks the rows written earlier whose marking failed; true when none is
  // left over.
  bool retry_marks() {
    if (unmarked_.empty()) return true;
    std::vector<std::int64_t> ids(unmarked_.begin(), unmarked_.end());
    if (common::spool::mark_delivered(args_.id, ids, common::vellery::vellery_dir())) unmarked_.clear();
    return unmarked_.empty();
  }

  void mark(std::int64_t row) {
    std::int64_t ids[] = {row};
    auto r = common::spool::mark_delivered(args_.id, ids, common::vellery::vellery_dir());
    if (r) return;
    // The line is out; remember the row so that this poll does not write it
    // again, and mark it on a later pass.
    unmarked_.insert(row);
    warn(stderr, "poll: cannot mark spool row " + std::to_string(row) + " delivered yet: " + r.error());
  }

  // Spooled rows in spool order: each is written and flushed before it is
  // marked delivered, so a poll that dies in between loses none (at worst a
  // later poll writes that one row again).
  Step take_spool() {
    retry_marks();
    auto rows = common::spool::peek_all(args_.id, common::vellery::vellery_dir());
    if (!rows) {
      if (rows.error() != spool_error_) warn(stderr, "poll: cannot read the spool: " + rows.error());
      spool_error_ = rows.error();
      return Step::Continue;
    }
    spool_error_.clear();
    for (const auto& row : *rows) {
      if (platform::signals::caught() != 0) return Step::Ended;
      if (unmarked_.contains(row.id)) continue;
      if (!emit(delivery_line({row.from_id, row.body}))) return stopped();
      mark(row.id);
      if (args_.once) {
        // The only row this run takes; try a little harder to mark it, as
        // no later pass of this process will.
        for (int i = 0; i < 3 && !retry_marks(); ++i) {
        }
        return Step::Done;
      }
    }
    return Step::Continue;
  }

  // Frames until the deadline, each written as soon as it is read.
  Step wait_frames(Clock::time_point deadline) {
    while (true) {
      if (platform::signals::caught() != 0) return Step::Ended;
      const auto now = Clock::now();
      if (now >= deadline) return Step::Continue;
      if (listener_) {
        if (auto payload = listener_->blocking_until(deadline)) {
          Delivery d = from_frame(*payload);
          if (!emit(delivery_line(d))) {
            // The frame was taken but never written: it goes back to the
            // perch's spool for the next poll.
            (void)common::spool::spool_message(args_.id, d.reply_to, d.body, common::vellery::vellery_dir());
            return stopped();
          }
          if (Step s = after_emit(); s != Step::Continue) return s;
        }
      } else {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)platform::signals::wait_readable(-1, left);
      }
    }
  }

  static Step stopped() { return platform::signals::caught() != 0 ? Step::Ended : Step::Failed; }

  const cli::Commands::Poll& args_;
  fs::path info_path_;
  std::optional<common::listener::Listener> listener_;
  bool live_self_;
  AlarmCache alarms_;
  std::optional<DropAnnouncer> drops_;
  std::set<std::int64_t> unmarked_;
  std::string spool_error_;
  Clock::time_point quiet_since_;
};

// The hand-off check at start, before the perch is touched: nothing when
// this process goes on polling, else its exit code.
std::optional<int> hand_off(const cli::Commands::Poll& a) {
  auto newer = common::handoff::handoff_available();
  if (!newer) return std::nullopt;
  if (platform::env::get(common::handoff::UNDER_WRAPPER_ENV)) {
    // The wrapper runs the hand-off itself; this poll leaves everything as
    // it is and writes nothing on standard output.
    std::fprintf(stderr, "HANDOFF_DEFER:%s\n", a.id.c_str());
    return common::exit_code::handoff_defer;
  }
  if (is_handoff_child()) return std::nullopt;
  // The re-launched poll keeps what the caller asked for beyond id and
  // kind: a one-shot run stays one-shot, and the perch keeps its session.
  std::vector<std::string> argv = argv_rewrite(a.id, a.live, a.psyche);
  argv.insert(argv.end(), {"--timeout", std::to_string(a.timeout)});
  if (a.session_id) argv.insert(argv.end(), {"--session-id", *a.session_id});
  if (a.pulse_interval) argv.insert(argv.end(), {"--pulse-interval", std::to_string(*a.pulse_interval)});
  if (a.once) argv.emplace_back("--once");
  auto code = common::handoff::spawn_and_wait_inherit_stdio(*newer, argv,
                                                            {{std::string(common::handoff::HANDOFF_CHILD_ENV), "1"}});
  if (code) return *code;
  warn(stderr, "poll: cannot start " + newer->string() + " (" + code.error() + "); polling with this executable");
  return std::nullopt;
}

}  // namespace

int run_setup(const cli::Commands::Setup& a, std::FILE* out, std::FILE* err) {
  if (auto bad = common::id_validate::validate_id(a.id); !bad) {
    std::fprintf(err, "[vell] setup: %s\n", bad.error().message().c_str());
    return common::exit_code::usage;
  }
  auto dir = prepare_perch_folder(a.id);
  if (!dir) {
    std::fprintf(err, "[vell] setup: %s\n", dir.error().c_str());
    return common::exit_code::unavailable;
  }
  const fs::path info_path = *dir / "info.json";
  const fs::path ready = *dir / "ready";
  auto mark_ready = [&]() -> bool {
    auto r = platform::fs::touch(ready);
    if (!r) std::fprintf(err, "[vell] setup: cannot create %s: %s\n", ready.string().c_str(), r.error().c_str());
    return r.has_value();
  };
  // A perch that a running poll serves keeps that poll's record.
  if (auto existing = common::types::read_info(info_path)) {
    const auto* pid = std::get_if<std::uint32_t>(&existing->pid);
    if (pid != nullptr && *pid != own_pid() && common::types::is_process_alive(*pid)) {
      if (!mark_ready()) return common::exit_code::unavailable;
      std::fprintf(out, "Perch %s is already served by process %u (mode %s) at %s\n", a.id.c_str(), *pid,
                   existing->mode.c_str(), common::vellery::to_forward_slash(*dir).c_str());
      return common::exit_code::ok;
    }
  }
  // No process listens for the perch yet: the record says "BUSY", as it does
  // once a poll has given its listener up, and names no process to stop.
  auto info = common::types::InfoJson::create(a.id, a.mode, 0, common::vellery::generate_session_id(),
                                              common::types::PerchState::Listener, common::types::get_parent_pid(),
                                              std::nullopt);
  info.pid = std::string("BUSY");
  if (auto r = common::types::write_info(info_path, info); !r) {
    std::fprintf(err, "[vell] setup: cannot write %s: %s\n", info_path.string().c_str(), r.error().c_str());
    return common::exit_code::unavailable;
  }
  if (!mark_ready()) return common::exit_code::unavailable;
  std::fprintf(out, "Registered perch %s (mode %s, state listener) at %s\n", a.id.c_str(), a.mode.c_str(),
               common::vellery::to_forward_slash(*dir).c_str());
  return common::exit_code::ok;
}

int run(const cli::Commands::Poll& a) {
  if (auto bad = refuse_poll_id(a.id)) {
    std::fprintf(stderr, "[vell] poll: %s\n", bad->c_str());
    return common::exit_code::usage;
  }
  if (a.timeout < 1 || a.timeout > INT32_MAX) {
    std::fprintf(stderr, "[vell] poll: --timeout must be from 1 to 2147483647 milliseconds, not %lld\n",
                 static_cast<long long>(a.timeout));
    return common::exit_code::usage;
  }
  if (a.pulse_interval && *a.pulse_interval < 1) {
    std::fprintf(stderr, "[vell] poll: --pulse-interval must be at least 1 second, not %lld\n",
                 static_cast<long long>(*a.pulse_interval));
    return common::exit_code::usage;
  }
  if (auto code = hand_off(a)) return *code;

  platform::signals::catch_termination();

  auto dir = prepare_perch_folder(a.id);
  if (!dir) {
    warn(stderr, "poll: " + dir.error());
    return common::exit_code::unavailable;
  }
  const fs::path info_path = *dir / "info.json";
  const bool live_self = a.live && !a.psyche;
  auto state = a.psyche ? common::types::PerchState::Psyche
               : a.live ? common::types::PerchState::Live
                        : common::types::PerchState::Listener;
  std::optional<fs::path> working_folder;
  std::optional<std::string> cwd;
  if (live_self) {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) {
      working_folder = here;
      cwd = common::vellery::to_forward_slash(here);
    }
  }
  auto info = common::types::InfoJson::create(a.id, a.mode, own_pid(),
                                              a.session_id ? *a.session_id : common::vellery::generate_session_id(),
                                              state, common::types::get_parent_pid(), cwd);
  if (auto r = common::types::write_info(info_path, info); !r)
    warn(stderr, "poll: cannot write " + info_path.string() + ": " + r.error());

  std::optional<common::listener::Listener> listener;
  if (auto bound = common::listener::Listener::bind(a.id, std::chrono::milliseconds(a.timeout))) {
    listener.emplace(std::move(*bound));
  } else {
    warn(stderr, "poll: " + bound.error() + "; taking messages from the spool only");
  }
  if (auto r = platform::fs::touch(*dir / "ready"); !r)
    warn(stderr, "poll: cannot create " + (*dir / "ready").string() + ": " + r.error());

  // Every sender opens the registry to find this listener. While one
  // connection stays open, SQLite keeps the registry's shared WAL index and
  // each sender's open skips rebuilding it; the connection holds no
  // transaction, so it blocks no writer or checkpoint.
  auto registry_kept_open = common::registry::open_registry(common::vellery::vellery_dir());
  PollRun poll(a, info_path, std::move(listener), std::move(working_folder));
  return poll.loop();
}

}  // namespace vell::poll

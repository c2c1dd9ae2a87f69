/*
 * Declares vell's command tree as constexpr argument and command tables and turns the parser's
 * matches into the typed records Cli, Commands and LiveCommands. parse_command_line runs match
 * over the tree, then Cli::from_matches. convert_level finds the chosen name's position in a
 * level's table, and build constructs the variant alternative at that same position, whose take
 * overload pulls each field by argument id through a Fields collector. Position in a table and
 * position in its variant must therefore agree; the static_asserts check only that the counts
 * agree. The `live` level is reached through the take for Live, which converts the nested matches
 * the same way.
 */
#include "cli/cli.hpp"
#include "common/version.hpp"

#include <type_traits>
#include <utility>

namespace cli {

namespace {

using enum ValueType;

// ---- The `live` subcommands -------------------------------------------------

constexpr ArgDef kLiveStartArgs[] = {positional("id"), option("period", Int64)};
// `id` is optional here while `all` is a flag, so the record allows both, either or neither;
// telling those cases apart falls to the handler.
constexpr ArgDef kLiveStopArgs[] = {optional_positional("id"), flag("all")};
constexpr ArgDef kLiveCommuneArgs[] = {optional_positional("self_id")};
constexpr ArgDef kLivePulseWaitArgs[] = {positional("seconds", Int64)};
constexpr ArgDef kLiveContextSaveArgs[] = {positional("self_id"), word_list("summary")};
constexpr ArgDef kLivePsycheDownloadArgs[] = {optional_positional("self_id")};
constexpr ArgDef kLiveClearPsycheArgs[] = {optional_positional("self_id")};
constexpr ArgDef kLiveReviveArgs[] = {positional("id"), option("period", Int64)};
constexpr ArgDef kLiveBootSpineArgs[] = {positional("id")};
// has_psyche is kept as text, not a flag, so Signoff carries whatever word was given in that
// position.
constexpr ArgDef kLiveSignoffArgs[] = {
    positional("id"),
    optional_positional("has_psyche"),
    option("message", Text, "Optional final commune message bundled with signoff").with_short('m'),
};
constexpr ArgDef kLiveAmendSignoffArgs[] = {positional("self_id"), word_list("message")};
// Both ids are plain text at this level; any validation the help text describes is not done here.
constexpr ArgDef kLiveForkArgs[] = {
    positional("src").with_help("Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
    positional("new_id").with_help("New agent ID \u2014 must not already have an vellery perch"),
    option("period", Int64),
};
constexpr ArgDef kLivePickSpecArgs[] = {
    option("resolve", Text,
           "Resolve a user-typed agent name against project + vellery state. When set, output kind is \"resolve\" "
           "instead of auto/pick/prompt-new"),
};

// Entry i must describe alternative i of live_commands::Variant, because convert_level passes the
// matched table index straight to build as the variant index. Reordering this table without
// reordering the variant (or the reverse) would fill the wrong record. Entries without .args, such
// as "list", convert to empty records.
constexpr CommandDef kLiveCommands[] = {
    {.name = "start", .about = "Start a live agent", .args = kLiveStartArgs, .group = "Start"},
    {.name = "stop", .about = "Stop a live agent or all live agents", .args = kLiveStopArgs, .group = "Stop"},
    {.name = "list", .about = "List live agents"},
    {.name = "commune",
     .about = "Send a communal update (reads message body from stdin)",
     .args = kLiveCommuneArgs,
     .group = "Commune"},
    {.name = "pulse-wait", .about = "Wait for a pulse", .args = kLivePulseWaitArgs, .group = "PulseWait"},
    {.name = "list-psyches", .about = "List psyche processes"},
    {.name = "context-save",
     .about = "Save context for a live agent",
     .args = kLiveContextSaveArgs,
     .group = "ContextSave"},
    {.name = "psyche-download",
     .about = "Download psyche state",
     .args = kLivePsycheDownloadArgs,
     .group = "PsycheDownload"},
    {.name = "clear-psyche", .about = "Clear psyche state", .args = kLiveClearPsycheArgs, .group = "ClearPsyche"},
    {.name = "revive", .about = "Revive a live agent", .args = kLiveReviveArgs, .group = "Revive"},
    {.name = "boot-spine", .about = "Start the Spine supervisor", .args = kLiveBootSpineArgs, .group = "BootSpine"},
    {.name = "signoff", .about = "Graceful signoff with INIT_SIGNOFF", .args = kLiveSignoffArgs, .group = "Signoff"},
    {.name = "amend-signoff",
     .about = "Amend Psyche context after signoff with additional notes",
     .args = kLiveAmendSignoffArgs,
     .group = "AmendSignoff"},
    {.name = "fork",
     .about = "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
              "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
              "id_validate regex",
     .args = kLiveForkArgs,
     .group = "Fork"},
    {.name = "pick-spec",
     .about = "Build an AskUserQuestion-ready JSON spec for /zam:live no-arg picker. Without --resolve, emits an "
              "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
              "`resolve` spec describing cross-repo collision state for that name",
     .args = kLivePickSpecArgs,
     .group = "PickSpec"},
};

// ---- The top-level subcommands ---------------------------------------------

constexpr ArgDef kSetupArgs[] = {positional("id"), optional_positional("mode").with_default("listen")};
// take for Poll reads "mode" and "timeout" as required values, so a Poll record only builds when
// the matches carry a value for them; these defaults are what stand in when the user gives none.
constexpr ArgDef kPollArgs[] = {
    positional("id"),
    optional_positional("mode").with_default("listen"),
    flag("setup"),
    flag("live"),
    flag("psyche"),
    option("timeout", Int64, "TCP accept timeout in milliseconds (default: 500)").with_default("500"),
    option("session_id", Text, "Use this session ID instead of generating one (accepts Claude Code UUID)"),
    option("pulse_interval", Int64,
           "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
    flag("once",
         "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior is "
         "stream mode (long-running, one <EVENT> line per delivery)"),
};
// The record order is target, from, reply_to, deferred; Send's take must follow that order.
constexpr ArgDef kSendArgs[] = {
    positional("target"),
    optional_positional("from"),
    option("reply_to", Text, "Reply to a sender (formerly standalone reply command)"),
    flag("deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"),
};
constexpr ArgDef kRingArgs[] = {positional("target"), optional_positional("from")};
constexpr ArgDef kListArgs[] = {flag("online", "Show only online perches")};
constexpr ArgDef kStopArgs[] = {optional_positional("id"), flag("all")};
constexpr ArgDef kCleanupSessionArgs[] = {optional_positional("session_id")};
constexpr ArgDef kRebootArgs[] = {optional_positional("id")};
constexpr ArgDef kSignoffArgs[] = {positional("id"), optional_positional("has_psyche")};
constexpr ArgDef kStashArgs[] = {positional("id"), optional_positional("has_psyche")};
constexpr ArgDef kReplyArgs[] = {positional("sender"), optional_positional("my_id")};
// message_file is declared as Path, but Fields::opt_path reads its value as a string and wraps it
// in a std::filesystem::path.
constexpr ArgDef kNewAlarmArgs[] = {
    positional("self_id"),
    positional("time_spec"),
    option("message_file", Path,
           "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when set. "
           "Positional message args still win over both (MSYS-safe transports, D-14)"),
    word_list("message"),
};
constexpr ArgDef kListWorkingArgs[] = {optional_positional("self_id")};
// The declared types line up with the record: period is read with int64 and gen with uint32, so a
// change of ValueType here must be matched in take for PsycheWrapper and in the record field.
constexpr ArgDef kPsycheWrapperArgs[] = {
    positional("self_id"),
    positional("period", Int64),
    positional("gen", UInt32),
    positional("session_name"),
};
constexpr ArgDef kSpineWrapperArgs[] = {positional("spine_id"), positional("touch_id")};
constexpr ArgDef kTouchWrapperArgs[] = {positional("spine_id"), positional("touch_id")};
constexpr ArgDef kDoctorArgs[] = {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")};
// The two flags come first here and first in EchoCommune, so the braced list in its take reads
// them before the three positionals.
constexpr ArgDef kEchoCommuneArgs[] = {
    flag("force",
         "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the `VELL_ECHO_COMMUNE` "
         "recursion guard and the `--no-session-persistence` invariant unconditionally. Defaults to false so the "
         "existing Stop-hook and cadence callers stay backward compatible"),
    flag("forward_to_self",
         "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` envelope to "
         "Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false so cadence + Stop-hook "
         "fires stay Psyche-only"),
    positional("session_uuid"),
    positional("self_id"),
    positional("psyche_id"),
};

constexpr std::string_view kSendAliases[] = {"deliver"};
constexpr std::string_view kRingAliases[] = {"ask"};

// Same rule as the live table: entry i pairs with alternative i of commands::Variant. For example
// "live" is entry 15 and Live is alternative 15, so a match on "live" builds Live.
constexpr CommandDef kTopCommands[] = {
    {.name = "setup", .about = "Register a perch (listener inbox)", .args = kSetupArgs, .group = "Setup"},
    {.name = "poll", .about = "Poll for incoming messages", .args = kPollArgs, .group = "Poll"},
    {.name = "send",
     .about = "Send a message to a target perch (fire-and-forget)",
     .args = kSendArgs,
     .aliases = kSendAliases,
     .group = "Send"},
    {.name = "ring",
     .about = "Send a message and wait for reply (alias: ask)",
     .args = kRingArgs,
     .aliases = kRingAliases,
     .group = "Ring"},
    {.name = "list", .about = "List active perches", .args = kListArgs, .group = "List"},
    {.name = "whoami", .about = "Identify which active perch belongs to this session"},
    {.name = "stop", .about = "Stop a perch or all perches", .args = kStopArgs, .group = "Stop"},
    {.name = "cleanup-session", .about = "Clean up a session", .args = kCleanupSessionArgs, .group = "CleanupSession"},
    {.name = "kro-setup", .about = "Set up KRO workflow"},
    {.name = "reboot", .about = "Reboot an agent", .args = kRebootArgs, .group = "Reboot"},
    {.name = "signoff",
     .about = "Deprecated: use `live signoff` instead",
     .args = kSignoffArgs,
     .group = "Signoff",
     .hidden = true},
    {.name = "stash", .about = "Deprecated: use signoff instead", .args = kStashArgs, .group = "Stash", .hidden = true},
    {.name = "reply",
     .about = "Deprecated: use `send --reply-to` instead",
     .args = kReplyArgs,
     .group = "Reply",
     .hidden = true},
    {.name = "session-resume", .about = "Resume a session"},
    {.name = "plugin-session-start", .about = "Plugin SessionStart hook handler (env var injection + session-resume)"},
    {.name = "live",
     .about = "Live agent subcommands",
     .subcommands = kLiveCommands,
     .group = "Live",
     .subcommand_required = true,
     .help_when_bare = true},
    {.name = "new-alarm",
     .about = "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
              "$VELL because the Self listener owns firing. See Phase 18.7)",
     .args = kNewAlarmArgs,
     .group = "NewAlarm"},
    {.name = "hook-subagent-start", .about = "Hidden: SubagentStart hook handler (reads stdin JSON)", .hidden = true},
    {.name = "hook-subagent-stop", .about = "Hidden: SubagentStop hook handler (reads stdin JSON)", .hidden = true},
    {.name = "list-working", .about = "List active working perches", .args = kListWorkingArgs, .group = "ListWorking"},
    {.name = "_psyche-wrapper",
     .about = "Hidden: Psyche wrapper loop (spawned by live start)",
     .args = kPsycheWrapperArgs,
     .group = "PsycheWrapper",
     .hidden = true},
    {.name = "_spine-wrapper",
     .about = "Hidden: Spine wrapper loop (spawned by boot-spine)",
     .args = kSpineWrapperArgs,
     .group = "SpineWrapper",
     .hidden = true},
    {.name = "_touch-wrapper",
     .about = "Hidden: Touch health-check loop (spawned by Spine wrapper)",
     .args = kTouchWrapperArgs,
     .group = "TouchWrapper",
     .hidden = true},
    {.name = "hook-check", .about = "Hidden: PreToolUse hook handler (reads stdin JSON)", .hidden = true},
    {.name = "hook-idle", .about = "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", .hidden = true},
    {.name = "hook-prompt", .about = "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", .hidden = true},
    {.name = "doctor", .about = "Run diagnostic checks on vell/zam health", .args = kDoctorArgs, .group = "Doctor"},
    {.name = "_echo-commune",
     .about = "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
     .args = kEchoCommuneArgs,
     .group = "EchoCommune",
     .hidden = true},
};

// The root adds the parser's own help subcommand and the version; neither is in kTopCommands, so
// neither has a record.
constexpr CommandDef kRoot{
    .name = "vell",
    .about = "Zadarid vell messaging for Claude Code",
    .subcommands = kTopCommands,
    .group = "Cli",
    .help_when_bare = true,
    .help_subcommand = true,
    .version = common::VERSION,
};

// These check counts only; a swap of two entries of equal count passes compilation.
static_assert(std::size(kTopCommands) == std::variant_size_v<commands::Variant>);
static_assert(std::size(kLiveCommands) == std::variant_size_v<live_commands::Variant>);

// ---- From matches to records -----------------------------------------------

// Takes field values out of one level's matches by id. The first field that
// has no value of the declared type is remembered as the conversion error;
// the caller then drops the half-built record.
class Fields {
 public:
  // Holds a reference, not a copy: a Fields must not outlive the Matches it reads, which
  // convert_level ensures by keeping it local.
  explicit Fields(const Matches& m) : m_(m) {}

  const Matches& matches() const { return m_; }
  const std::optional<ConversionError>& error() const { return error_; }
  // Only the first failure is kept; later ones are dropped, so the error names the earliest field
  // read.
  void fail(ConversionError e) {
    if (!error_) error_ = std::move(e);
  }

  // Each required read returns a default value on failure after recording the error, so a record
  // can still be assembled and then discarded.
  std::string text(std::string_view id) { return required<std::string>(id); }
  bool flag(std::string_view id) { return required<bool>(id); }
  std::int64_t int64(std::string_view id) { return required<std::int64_t>(id); }
  std::uint32_t uint32(std::string_view id) { return required<std::uint32_t>(id); }
  // Optional reads yield nullopt with no error when the id is absent or has no values; only a
  // value of the wrong type records an error.
  std::optional<std::string> opt_text(std::string_view id) { return optional<std::string>(id); }
  std::optional<std::int64_t> opt_int64(std::string_view id) { return optional<std::int64_t>(id); }
  // A missing value gives nullopt; a present string becomes a path with no check on its form.
  std::optional<std::filesystem::path> opt_path(std::string_view id) {
    auto s = optional<std::string>(id);
    if (!s) return std::nullopt;
    return std::filesystem::path(*s);
  }
  // A word list may be empty: an unknown id gives an empty vector and no error. A non-string value
  // records InvalidValue but the loop goes on, so the strings on either side are still collected
  // into the discarded record.
  std::vector<std::string> words(std::string_view id) {
    std::vector<std::string> out;
    const ArgValues* a = m_.find(id);
    if (a == nullptr) return out;
    for (const Value& v : a->values) {
      if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
      else wrong_type(id);
    }
    return out;
  }

 private:
  // Only the first value counts; extra values for the same id are ignored. An id with an empty
  // value list counts as missing, not as wrong type.
  template <class T>
  T required(std::string_view id) {
    const ArgValues* a = m_.find(id);
    if (a == nullptr || a->values.empty()) {
      fail({OutcomeKind::MissingArgument, "the following required argument was not provided: " + std::string(id)});
      return T{};
    }
    if (const auto* v = std::get_if<T>(&a->values.front())) return *v;
    wrong_type(id);
    return T{};
  }

  template <class T>
  std::optional<T> optional(std::string_view id) {
    const ArgValues* a = m_.find(id);
    if (a == nullptr || a->values.empty()) return std::nullopt;
    if (const auto* v = std::get_if<T>(&a->values.front())) return *v;
    wrong_type(id);
    return std::nullopt;
  }

  void wrong_type(std::string_view id) {
    fail({OutcomeKind::InvalidValue, "the argument '" + std::string(id) + "' does not hold its declared type"});
  }

  const Matches& m_;
  std::optional<ConversionError> error_;
};

// The tag picks the take overload by record type, since overloads cannot be chosen by return type
// alone.
template <class T>
using Tag = std::type_identity<T>;

// One builder per record, fields in declaration order (a braced list is
// evaluated left to right).
using C = Commands;
using L = LiveCommands;

// Because the list is read in field order, the error reported for a record is for its first
// failing field in that order.
L::Start take(Fields& f, Tag<L::Start>) { return {f.text("id"), f.opt_int64("period")}; }
L::Stop take(Fields& f, Tag<L::Stop>) { return {f.opt_text("id"), f.flag("all")}; }
L::List take(Fields&, Tag<L::List>) { return {}; }
L::Commune take(Fields& f, Tag<L::Commune>) { return {f.opt_text("self_id")}; }
L::PulseWait take(Fields& f, Tag<L::PulseWait>) { return {f.int64("seconds")}; }
L::ListPsyches take(Fields&, Tag<L::ListPsyches>) { return {}; }
L::ContextSave take(Fields& f, Tag<L::ContextSave>) { return {f.text("self_id"), f.words("summary")}; }
L::PsycheDownload take(Fields& f, Tag<L::PsycheDownload>) { return {f.opt_text("self_id")}; }
L::ClearPsyche take(Fields& f, Tag<L::ClearPsyche>) { return {f.opt_text("self_id")}; }
L::Revive take(Fields& f, Tag<L::Revive>) { return {f.text("id"), f.opt_int64("period")}; }
L::BootSpine take(Fields& f, Tag<L::BootSpine>) { return {f.text("id")}; }
L::Signoff take(Fields& f, Tag<L::Signoff>) { return {f.text("id"), f.opt_text("has_psyche"), f.opt_text("message")}; }
L::AmendSignoff take(Fields& f, Tag<L::AmendSignoff>) { return {f.text("self_id"), f.words("message")}; }
L::Fork take(Fields& f, Tag<L::Fork>) { return {f.text("src"), f.text("new_id"), f.opt_int64("period")}; }
L::PickSpec take(Fields& f, Tag<L::PickSpec>) { return {f.opt_text("resolve")}; }

C::Setup take(Fields& f, Tag<C::Setup>) { return {f.text("id"), f.text("mode")}; }
// Nine fields in the order of commands::Poll; adding a field to the record means adding its read
// at the same place here.
C::Poll take(Fields& f, Tag<C::Poll>) {
  return {f.text("id"),          f.text("mode"),        f.flag("setup"),           f.flag("live"),
          f.flag("psyche"),      f.int64("timeout"),    f.opt_text("session_id"), f.opt_int64("pulse_interval"),
          f.flag("once")};
}
C::Send take(Fields& f, Tag<C::Send>) {
  return {f.text("target"), f.opt_text("from"), f.opt_text("reply_to"), f.flag("deferred")};
}
C::Ring take(Fields& f, Tag<C::Ring>) { return {f.text("target"), f.opt_text("from")}; }
C::List take(Fields& f, Tag<C::List>) { return {f.flag("online")}; }
C::Whoami take(Fields&, Tag<C::Whoami>) { return {}; }
C::Stop take(Fields& f, Tag<C::Stop>) { return {f.opt_text("id"), f.flag("all")}; }
C::CleanupSession take(Fields& f, Tag<C::CleanupSession>) { return {f.opt_text("session_id")}; }
C::KroSetup take(Fields&, Tag<C::KroSetup>) { return {}; }
C::Reboot take(Fields& f, Tag<C::Reboot>) { return {f.opt_text("id")}; }
C::Signoff take(Fields& f, Tag<C::Signoff>) { return {f.text("id"), f.opt_text("has_psyche")}; }
C::Stash take(Fields& f, Tag<C::Stash>) { return {f.text("id"), f.opt_text("has_psyche")}; }
C::Reply take(Fields& f, Tag<C::Reply>) { return {f.text("sender"), f.opt_text("my_id")}; }
C::SessionResume take(Fields&, Tag<C::SessionResume>) { return {}; }
C::PluginSessionStart take(Fields&, Tag<C::PluginSessionStart>) { return {}; }
// f.matches() is the `live` level itself, so from_matches reads its chosen subcommand. On failure
// the nested error becomes this level's error and the empty Live returned is discarded by
// convert_level.
C::Live take(Fields& f, Tag<C::Live>) {
  auto live = LiveCommands::from_matches(f.matches());
  if (!live) {
    f.fail(std::move(live.error()));
    return {};
  }
  return {std::move(*live)};
}
// The message words come last, after the optional file path, in the same order as NewAlarm's
// fields.
C::NewAlarm take(Fields& f, Tag<C::NewAlarm>) {
  return {f.text("self_id"), f.text("time_spec"), f.opt_path("message_file"), f.words("message")};
}
C::HookSubagentStart take(Fields&, Tag<C::HookSubagentStart>) { return {}; }
C::HookSubagentStop take(Fields&, Tag<C::HookSubagentStop>) { return {}; }
C::ListWorking take(Fields& f, Tag<C::ListWorking>) { return {f.opt_text("self_id")}; }
C::PsycheWrapper take(Fields& f, Tag<C::PsycheWrapper>) {
  return {f.text("self_id"), f.int64("period"), f.uint32("gen"), f.text("session_name")};
}
C::SpineWrapper take(Fields& f, Tag<C::SpineWrapper>) { return {f.text("spine_id"), f.text("touch_id")}; }
C::TouchWrapper take(Fields& f, Tag<C::TouchWrapper>) { return {f.text("spine_id"), f.text("touch_id")}; }
C::HookCheck take(Fields&, Tag<C::HookCheck>) { return {}; }
C::HookIdle take(Fields&, Tag<C::HookIdle>) { return {}; }
C::HookPrompt take(Fields&, Tag<C::HookPrompt>) { return {}; }
C::Doctor take(Fields& f, Tag<C::Doctor>) { return {f.flag("fix")}; }
C::EchoCommune take(Fields& f, Tag<C::EchoCommune>) {
  return {f.flag("force"), f.flag("forward_to_self"), f.text("session_uuid"), f.text("self_id"), f.text("psyche_id")};
}

// Builds alternative `index` of V from the fields.
template <class V, class Base, std::size_t I = 0>
V build(std::size_t index, Fields& f) {
  if constexpr (I + 1 < std::variant_size_v<Base>) {
    if (index != I) return build<V, Base, I + 1>(index, f);
  }
  // The alternative is chosen by index, not type, so records of identical shape (such as Signoff
  // and Stash) still land in the right place.
  return V(std::in_place_index<I>, take(f, Tag<std::variant_alternative_t<I, Base>>{}));
}

// The conversion shared by both levels: find the chosen subcommand among the
// declared ones by exact name, in declaration order, and build its record.
template <class V, class Base>
std::expected<V, ConversionError> convert_level(std::span<const CommandDef> declared, const Matches& above) {
  // Either an empty name or a missing nested match counts as no subcommand.
  if (above.subcommand.empty() || !above.sub)
    return std::unexpected(
        ConversionError{OutcomeKind::MissingSubcommand, "a subcommand is required but one was not provided"});
  // Linear search for the first entry with exactly this name; the index found is the variant
  // index.
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (declared[i].name != above.subcommand) continue;
    Fields f(*above.sub);
    V record = build<V, Base>(i, f);
    // Any recorded field error drops the whole record, so callers never see a partly filled one.
    if (f.error()) return std::unexpected(*f.error());
    return record;
  }
  // Reached when the matched name is in no entry, for example an alias the matches still carry.
  return std::unexpected(ConversionError{OutcomeKind::UnknownSubcommand,
                                         "the subcommand '" + std::string(above.subcommand) + "' wasn't recognized"});
}

}  // namespace

// The same table that conversion indexes, so its order is the variant order.
std::span<const CommandDef> LiveCommands::declared() { return kLiveCommands; }

std::expected<LiveCommands, ConversionError> LiveCommands::from_matches(const Matches& live) {
  return convert_level<LiveCommands, live_commands::Variant>(kLiveCommands, live);
}

std::span<const CommandDef> Commands::declared() { return kTopCommands; }

// Compares declared names only; "help" and aliases give false.
bool Commands::has_subcommand(std::string_view name) {
  for (const CommandDef& c : kTopCommands)
    if (c.name == name) return true;
  return false;
}

std::expected<Commands, ConversionError> Commands::from_matches(const Matches& root) {
  return convert_level<Commands, commands::Variant>(kTopCommands, root);
}

// A root with no subcommand, or with a name outside the 28, yields a Cli whose command is empty
// rather than an error. Only a declared name goes on to conversion, whose errors are passed up.
std::expected<Cli, ConversionError> Cli::from_matches(const Matches& root) {
  Cli cli;
  if (root.subcommand.empty() || !Commands::has_subcommand(root.subcommand)) return cli;
  auto command = Commands::from_matches(root);
  if (!command) return std::unexpected(std::move(command.error()));
  cli.command = std::move(*command);
  return cli;
}

// A reference to the constexpr root, valid for the whole program.
const CommandDef& command_tree() { return kRoot; }

// Matcher outcomes (help, version, refusals) are passed through unchanged. A conversion error is
// turned into a refusal from the root under the program's name, keeping its kind and message.
std::expected<Cli, Outcome> parse_command_line(std::span<const std::string> argv) {
  auto matches = match(command_tree(), argv);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = Cli::from_matches(*matches);
  if (!cli) {
    const CommandDef& root = command_tree();
    return std::unexpected(refusal(root, root.name, cli.error().kind, cli.error().message));
  }
  return std::move(*cli);
}

}  // namespace cli

// The command line of vell: the declared command tree (every top-level and
// `live` subcommand with its arguments and help texts), the parse entry, and
// the parsed records Cli, Commands and LiveCommands that the handlers take
// their arguments from. Each record field is named by its argument's id.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parser.hpp"

namespace cli {

// Why the matches could not be turned into records. Unreachable with the
// tree as declared; it guards against a declaration and a record that
// disagree.
struct ConversionError {
  OutcomeKind kind;
  std::string message;
};

// The subcommands of `live`, one record each.
namespace live_commands {

struct Start {
  std::string id;
  std::optional<std::int64_t> period;
  bool operator==(const Start&) const = default;
};
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const Stop&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Commune {
  std::optional<std::string> self_id;
  bool operator==(const Commune&) const = default;
};
struct PulseWait {
  std::int64_t seconds = 0;
  bool operator==(const PulseWait&) const = default;
};
struct ListPsyches {
  bool operator==(const ListPsyches&) const = default;
};
struct ContextSave {
  std::string self_id;
  std::vector<std::string> summary;
  bool operator==(const ContextSave&) const = default;
};
struct PsycheDownload {
  std::optional<std::string> self_id;
  bool operator==(const PsycheDownload&) const = default;
};
struct ClearPsyche {
  std::optional<std::string> self_id;
  bool operator==(const ClearPsyche&) const = default;
};
struct Revive {
  std::string id;
  std::optional<std::int64_t> period;
  bool operator==(const Revive&) const = default;
};
struct BootSpine {
  std::string id;
  bool operator==(const BootSpine&) const = default;
};
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  std::optional<std::string> message;
  bool operator==(const Signoff&) const = default;
};
struct AmendSignoff {
  std::string self_id;
  std::vector<std::string> message;
  bool operator==(const AmendSignoff&) const = default;
};
struct Fork {
  std::string src;
  std::string new_id;
  std::optional<std::int64_t> period;
  bool operator==(const Fork&) const = default;
};
struct PickSpec {
  std::optional<std::string> resolve;
  bool operator==(const PickSpec&) const = default;
};

using Variant = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave, PsycheDownload,
                             ClearPsyche, Revive, BootSpine, Signoff, AmendSignoff, Fork, PickSpec>;

}  // namespace live_commands

// The chosen `live` subcommand, in declaration order.
struct LiveCommands : live_commands::Variant {
  using live_commands::Variant::Variant;
  using Start = live_commands::Start;
  using Stop = live_commands::Stop;
  using List = live_commands::List;
  using Commune = live_commands::Commune;
  using PulseWait = live_commands::PulseWait;
  using ListPsyches = live_commands::ListPsyches;
  using ContextSave = live_commands::ContextSave;
  using PsycheDownload = live_commands::PsycheDownload;
  using ClearPsyche = live_commands::ClearPsyche;
  using Revive = live_commands::Revive;
  using BootSpine = live_commands::BootSpine;
  using Signoff = live_commands::Signoff;
  using AmendSignoff = live_commands::AmendSignoff;
  using Fork = live_commands::Fork;
  using PickSpec = live_commands::PickSpec;

  // The declared subcommands of `live`, in the order of the variants.
  static std::span<const CommandDef> declared();
  // Builds the variant for the subcommand chosen in the matches of `live`.
  static std::expected<LiveCommands, ConversionError> from_matches(const Matches& live);
};

// The top-level subcommands, one record each.
namespace commands {

struct Setup {
  std::string id;
  std::string mode;
  bool operator==(const Setup&) const = default;
};
struct Poll {
  std::string id;
  std::string mode;
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::int64_t timeout = 0;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> pulse_interval;
  bool once = false;
  bool operator==(const Poll&) const = default;
};
struct Send {
  std::string target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
  bool operator==(const Send&) const = default;
};
struct Ring {
  std::string target;
  std::optional<std::string> from;
  bool operator==(const Ring&) const = default;
};
struct List {
  bool online = false;
  bool operator==(const List&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const Stop&) const = default;
};
struct CleanupSession {
  std::optional<std::string> session_id;
  bool operator==(const CleanupSession&) const = default;
};
struct KroSetup {
  bool operator==(const KroSetup&) const = default;
};
struct Reboot {
  std::optional<std::string> id;
  bool operator==(const Reboot&) const = default;
};
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  bool operator==(const Signoff&) const = default;
};
struct Stash {
  std::string id;
  std::optional<std::string> has_psyche;
  bool operator==(const Stash&) const = default;
};
struct Reply {
  std::string sender;
  std::optional<std::string> my_id;
  bool operator==(const Reply&) const = default;
};
struct SessionResume {
  bool operator==(const SessionResume&) const = default;
};
struct PluginSessionStart {
  bool operator==(const PluginSessionStart&) const = default;
};
struct Live {
  LiveCommands command;
  bool operator==(const Live&) const = default;
};
struct NewAlarm {
  std::string self_id;
  std::string time_spec;
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
  bool operator==(const NewAlarm&) const = default;
};
struct HookSubagentStart {
  bool operator==(const HookSubagentStart&) const = default;
};
struct HookSubagentStop {
  bool operator==(const HookSubagentStop&) const = default;
};
struct ListWorking {
  std::optional<std::string> self_id;
  bool operator==(const ListWorking&) const = default;
};
struct PsycheWrapper {
  std::string self_id;
  std::int64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  bool operator==(const PsycheWrapper&) const = default;
};
struct SpineWrapper {
  std::string spine_id;
  std::string touch_id;
  bool operator==(const SpineWrapper&) const = default;
};
struct TouchWrapper {
  std::string spine_id;
  std::string touch_id;
  bool operator==(const TouchWrapper&) const = default;
};
struct HookCheck {
  bool operator==(const HookCheck&) const = default;
};
struct HookIdle {
  bool operator==(const HookIdle&) const = default;
};
struct HookPrompt {
  bool operator==(const HookPrompt&) const = default;
};
struct Doctor {
  bool fix = false;
  bool operator==(const Doctor&) const = default;
};
struct EchoCommune {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
  bool operator==(const EchoCommune&) const = default;
};

using Variant = std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, KroSetup, Reboot, Signoff,
                             Stash, Reply, SessionResume, PluginSessionStart, Live, NewAlarm, HookSubagentStart,
                             HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck,
                             HookIdle, HookPrompt, Doctor, EchoCommune>;

}  // namespace commands

// The chosen top-level subcommand, in declaration order.
struct Commands : commands::Variant {
  using commands::Variant::Variant;
  using Setup = commands::Setup;
  using Poll = commands::Poll;
  using Send = commands::Send;
  using Ring = commands::Ring;
  using List = commands::List;
  using Whoami = commands::Whoami;
  using Stop = commands::Stop;
  using CleanupSession = commands::CleanupSession;
  using KroSetup = commands::KroSetup;
  using Reboot = commands::Reboot;
  using Signoff = commands::Signoff;
  using Stash = commands::Stash;
  using Reply = commands::Reply;
  using SessionResume = commands::SessionResume;
  using PluginSessionStart = commands::PluginSessionStart;
  using Live = commands::Live;
  using NewAlarm = commands::NewAlarm;
  using HookSubagentStart = commands::HookSubagentStart;
  using HookSubagentStop = commands::HookSubagentStop;
  using ListWorking = commands::ListWorking;
  using PsycheWrapper = commands::PsycheWrapper;
  using SpineWrapper = commands::SpineWrapper;
  using TouchWrapper = commands::TouchWrapper;
  using HookCheck = commands::HookCheck;
  using HookIdle = commands::HookIdle;
  using HookPrompt = commands::HookPrompt;
  using Doctor = commands::Doctor;
  using EchoCommune = commands::EchoCommune;

  // The 28 declared top-level subcommands, in the order of the variants.
  static std::span<const CommandDef> declared();
  // True exactly for one of the 28 declared names (aliases and the parser's
  // own `help` are not among them).
  static bool has_subcommand(std::string_view name);
  // Builds the variant for the subcommand chosen in the root's matches.
  static std::expected<Commands, ConversionError> from_matches(const Matches& root);
};

// The parsed command line. `command` is absent only when no subcommand was
// matched at the top level.
struct Cli {
  std::optional<Commands> command;

  static std::expected<Cli, ConversionError> from_matches(const Matches& root);
};

// The root of the declared tree: program name, about text, version, the 28
// subcommands and the parser's own help.
const CommandDef& command_tree();

// Parses an argument vector (program name first). Returns the Cli, or the
// parser's outcome in its place: a help page, the version, or a refusal.
std::expected<Cli, Outcome> parse_command_line(std::span<const std::string> argv);

}  // namespace cli

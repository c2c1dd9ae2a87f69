// The receiving poll: how a perch takes its messages (wake-up frames from
// its loopback listener and rows of its spool) and writes each as one line
// on standard output. Holds the EVENT envelope, the one-line form in which
// every delivery reaches an agent's session ("<EVENT " attributes ">" body
// "</EVENT>"), with its escaping rules and builders; the poll's helpers
// (drop-file scan, loop deadline, hand-off test, re-launch arguments); the
// rule that turns a received text into its line; and the `setup` and `poll`
// commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "common/protocol.hpp"

namespace vell::poll {

// "&" (first), "<", ">" and the double quote become "&amp;", "&lt;", "&gt;",
// "&quot;". Line feeds and carriage returns are left alone.
std::string event_attr_escape(std::string_view text);

// The attribute rule, then every line feed becomes "<br>", so the body never
// breaks the line; carriage returns stay.
std::string event_body_escape(std::string_view text);

// True when the text begins with "<EVENT " and ends with "</EVENT>", byte
// for byte, nothing trimmed.
bool body_is_typed_event_envelope(std::string_view text);

// The unescaped value of the first from="..." after the first "<EVENT ";
// nothing when there is none, it is empty, or it has no closing quote.
std::optional<std::string> parse_event_from_attr(std::string_view text);

// <EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

// <EVENT type="msg" from="{sender}">{body}</EVENT>; an anonymous sender
// gives an empty from.
std::string compose_msg_event(std::string_view from, std::string_view body);

// --- The poll's helpers ------------------------------------------------

// The drop files of a live Self in working_folder/.claude: "{id}-commune.md"
// and then "{id}-signoff.md", each that exists, as (kind, canonical path with
// forward slashes; the joined path when it cannot be canonicalised). Their
// content is not read.
std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& working_folder,
                                                                 std::string_view agent_id);

// True when VELL_HANDOFF_CHILD is set (even to the empty text) to valid
// UTF-8: this poll was re-launched by an older one and never hands over.
bool is_handoff_child();

// True when the body begins with "PULSE_TRIGGER" (case counts, nothing
// trimmed): such a body is written as it is.
bool body_skips_event_wrap(std::string_view body);

// The end of one loop iteration: now plus the base interval, or the moment
// the next alarm falls due when that is earlier (an alarm already due gives
// now). Alarm epochs far beyond any real date simply give the base.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_interval_ms,
                                                            std::optional<std::int64_t> next_alarm_epoch);

// The arguments (program name excluded) of a poll re-launched in a newer
// executable: "poll", id, "listen", then "--psyche", or else "--live", or
// nothing.
std::vector<std::string> argv_rewrite(std::string_view agent_id, bool live, bool psyche);

// --- Writing deliveries -------------------------------------------------

// A received message: its sender (reply_to, empty for an anonymous one)
// and body.
using Delivery = common::protocol::Message;

// "__REPLY_TO__:{sender}\n{body}" gives that sender and body; any other text
// is an anonymous body. A header without a line feed is all sender and an
// empty body, so the header never reaches the output.
Delivery split_received(std::string_view text);

// A wake-up frame's payload: its final line feed belongs to the frame and
// is dropped before the text is split.
Delivery from_frame(std::string_view payload);

// The line written for a delivery (without the line break): a typed
// envelope or a PULSE_TRIGGER body as it is, anything else as a "msg"
// envelope of sender and body.
std::string delivery_line(const Delivery& d);

// "PULSE_TRIGGER (2026-05-13T07:42:25Z)" for a moment in Unix seconds (UTC).
std::string pulse_line(std::int64_t epoch_secs);

// Writes one line and a line break and flushes at once; false when the
// stream refused it (the line may then be incomplete).
bool write_line(std::FILE* out, std::string_view line);

// --- Perches ------------------------------------------------------------

// The id rule of `poll`: an agent id, or the psyche perch "{agent id}-psyche"
// of one. Gives the refusal text otherwise.
std::optional<std::string> refuse_poll_id(std::string_view id);

// Creates the perch folder and its inbox (owner-only) in the data home.
std::expected<std::filesystem::path, std::string> prepare_perch_folder(std::string_view id);

// --- Commands -------------------------------------------------------------

// The base interval of one loop iteration: how often the spool, the drop
// files and the alarms are looked at between wake-up frames.
inline constexpr std::uint64_t BASE_INTERVAL_MS = 1000;
// How long a drop file that is still present waits before it is announced
// to the psyche again (a new or rewritten file is announced at once).
inline constexpr std::chrono::seconds DROP_REANNOUNCE_INTERVAL{60};

// `setup ID [MODE]`: creates the perch folder, its inbox, info.json and
// ready, prints what it registered and gives the exit code. A record whose
// pid is a running process (a poll serving the perch) is left as it is.
int run_setup(const cli::Commands::Setup& args, std::FILE* out = stdout, std::FILE* err = stderr);

// `poll ID [MODE] ...`, in this order:
//  - ID must be an agent id or "{agent id}-psyche"; --timeout must be 1 to
//    2147483647 ms and --pulse-interval at least 1 s (else exit 64).
//  - Hand-off, checked once, before the perch is touched: with a newer
//    installed executable and VELL_UNDER_WRAPPER set (to any value), only
//    "HANDOFF_DEFER:{id}" on standard error and exit 2; otherwise, unless
//    this poll is itself a re-launched one, the newer executable runs
//    argv_rewrite's arguments followed by this run's --timeout,
//    --session-id, --pulse-interval and --once, with VELL_HANDOFF_CHILD=1
//    and this process's streams, and its exit code is this poll's. Having
//    set nothing up, this poll leaves the child's perch alone.
//  - Perch set-up on every start (--setup changes nothing): folder and
//    inbox, info.json naming this process, the listener with --timeout as
//    its accept time-out, then ready. A listener that cannot be bound or
//    registered is reported on standard error and the poll goes on with
//    the spool alone.
//  - The loop, every BASE_INTERVAL_MS at the latest: a live Self fires its
//    due alarms (its alarm file is read again when it changes) and announces
//    its drop files to "{id}-psyche"; waiting spool rows (deferred ones too)
//    are written in spool order, each marked delivered only once its line
//    is flushed; then frames are written as they arrive until the
//    iteration's deadline.
//  - The end: 0 after the first line with --once, or after the pulse line
//    once --pulse-interval seconds passed without a line written (the
//    interval starts again at every line of a stream); 1 on SIGTERM, SIGINT
//    or SIGHUP; 69 when standard output refuses a line. Every end releases
//    the listener (registry row deleted, info.json pid "BUSY"); ready stays.
// Standard output carries deliveries only; diagnostics go to standard error.
int run(const cli::Commands::Poll& args);

}  // namespace vell::poll

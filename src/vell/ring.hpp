// The `ring` command (alias `ask`): sends standard input to a target perch
// like `send`, then waits a bounded time for the first answer and prints it
// as an EVENT line.
//
// The answer must not be taken from a poll that the sender already runs, so
// ring receives on a reply perch of its own: a fresh id made of the sender
// id (or "ring") and this process's id, which passes the agent-id rule. The
// message goes out with that id as its sender, so the target's answer is
// addressed there, reaches ring by wake-up frame or through the reply
// perch's spool, and never touches the sender's own perch. When ring ends,
// however it ends, the reply perch is withdrawn: its listener's registry
// row and its folder are removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace vell::ring {

// How long ring waits for an answer unless VELL_RING_TIMEOUT_MS says
// otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_ANSWER_WAIT{60000};
inline constexpr std::string_view ANSWER_WAIT_ENV = "VELL_RING_TIMEOUT_MS";

// "{sender}-ring{pid}", the sender cut so that the whole id stays within 64
// bytes; "ring-ring{pid}" without a sender.
std::string reply_perch_id(std::optional<std::string_view> sender, std::uint32_t pid);

// VELL_RING_TIMEOUT_MS when it holds a whole number of milliseconds from 1
// to 2147483647, else DEFAULT_ANSWER_WAIT.
std::chrono::milliseconds answer_wait();

// Sends the text read from `in` (trailing line breaks removed, as `send`
// does) to TARGET, an agent id, and waits for the answer. Exit codes: 0 with
// the answer's line on standard output, 69 when no answer came in time or
// nothing could be sent, 64 for a refused id or an empty message, 1 when a
// SIGTERM, SIGINT or SIGHUP ended the wait.
int run(const cli::Commands::Ring& args, std::FILE* in = stdin);

}  // namespace vell::ring

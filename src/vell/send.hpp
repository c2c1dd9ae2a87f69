// The delivery operation, the one road by which a message reaches a perch:
// a wake-up frame to the perch's registered listener when it can be
// reached, else a row in the perch's spool. Also the two questions asked
// about a target perch before delivering to it, and the `send` and `reply`
// commands, which deliver what standard input holds.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace vell::send {

// Delivers body to the target perch, from `sender` (empty: anonymous).
// A target id that cannot name a perch folder is dropped at once, touching
// nothing. Otherwise: the target's registered address gets one frame
// (connect time-out 2 s); when no frame was written the message is spooled
// for the target, and a row whose address refuses connections while its
// registered process is gone is removed from the registry. A message whose
// frame would exceed what a listener accepts (16 MiB) goes straight to the
// spool. Reports nothing; a data-home folder that cannot be created is a
// fatal stop (common::FatalError), which guarded callers catch.
void deliver(std::string_view target, std::string_view sender, std::string_view body);
void deliver_body(std::string_view target, std::string_view sender, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

// The same road, telling whether the message was kept: success once a frame
// was written or a spool row stored; else the reason ("invalid perch id
// '{}'", or the spool's error).
std::expected<void, std::string> try_deliver(std::string_view target, std::string_view sender,
                                             std::string_view body);

// Why a message body was not taken, and the exit code that says so.
struct BodyRefusal {
  int exit_code;
  std::string text;
};

// The message of `send`, `reply` and `ring`: all of `in`, valid UTF-8, its
// trailing line breaks removed, not empty.
std::expected<std::string, BodyRefusal> read_body(std::FILE* in);

// Whether the perch's info.json exists (it is not read).
bool perch_exists(std::string_view id);

// Whether the perch looks able to receive now: its ready file exists, and
// its record names no process id (such as "BUSY"), a live one, or a dead
// one whose recorded parent lives.
bool target_online(std::string_view id);

// `send TARGET [FROM] [--reply-to REPLY_TO] [--deferred]`: the message is
// all of `in`, trailing line breaks removed. Without --reply-to it goes to
// TARGET from FROM (anonymous without FROM); with --reply-to it goes to
// REPLY_TO from TARGET, the sender's own id, so that `reply SENDER MY_ID`
// becomes `send --reply-to SENDER MY_ID` (FROM is then refused).
// --deferred stores it in the spool as a deferred row without waking the
// target. Prints nothing on success; one "[vell] ..." line on `err` and exit
// code 64 for a refused id or message, 69 when it could not be stored.
int run_send(const cli::Commands::Send& args, std::FILE* in = stdin, std::FILE* err = stderr);

// `reply SENDER [MY_ID]`: the message of `in` to SENDER, from MY_ID
// (anonymous without it), as `send` delivers it.
int run_reply(const cli::Commands::Reply& args, std::FILE* in = stdin, std::FILE* err = stderr);

}  // namespace vell::send

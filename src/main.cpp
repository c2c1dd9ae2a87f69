// vell: messaging between the Claude Code sessions of one machine.
// Parses the command line, prints help, version or a refusal, or runs the
// one handler of the chosen subcommand.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "common/fatal.hpp"
#include "vell/new_alarm.hpp"
#include "vell/poll.hpp"
#include "vell/ring.hpp"
#include "vell/send.hpp"

namespace {

// Merges the lambdas below into one visitor, so std::visit picks the handler by the alternative's
// type; an alternative with no matching lambda makes the visit fail to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// A subcommand whose handler is not built yet: says so, and does not pretend
// to succeed.
int not_available(const char* name) {
  // Writes to stderr so the notice never mixes with a command's normal output on stdout.
  std::fprintf(stderr, "vell: '%s' is not available yet\n", name);
  // Exits with the same unavailable code that main gives for a FatalError.
  return common::exit_code::unavailable;
}

using C = cli::Commands;
using L = cli::LiveCommands;

// Dispatch for the 'live' group; every alternative here reports itself unavailable.
int run_live(const L& command) {
  return std::visit(
      Overloaded{
          [](const L::Start&) { return not_available("live start"); },
          [](const L::Stop&) { return not_available("live stop"); },
          [](const L::List&) { return not_available("live list"); },
          [](const L::Commune&) { return not_available("live commune"); },
          [](const L::PulseWait&) { return not_available("live pulse-wait"); },
          [](const L::ListPsyches&) { return not_available("live list-psyches"); },
          [](const L::ContextSave&) { return not_available("live context-save"); },
          [](const L::PsycheDownload&) { return not_available("live psyche-download"); },
          [](const L::ClearPsyche&) { return not_available("live clear-psyche"); },
          [](const L::Revive&) { return not_available("live revive"); },
          [](const L::BootSpine&) { return not_available("live boot-spine"); },
          [](const L::Signoff&) { return not_available("live signoff"); },
          [](const L::AmendSignoff&) { return not_available("live amend-signoff"); },
          [](const L::Fork&) { return not_available("live fork"); },
          [](const L::PickSpec&) { return not_available("live pick-spec"); },
      },
      command);
}

// Maps each top-level subcommand to its handler. Setup, poll, send, reply, ring and new-alarm
// reach real handlers, and the live group is forwarded to run_live.
int run(const C& command) {
  return std::visit(
      Overloaded{
          [](const C::Setup& a) { return vell::poll::run_setup(a); },
          [](const C::Poll& a) { return vell::poll::run(a); },
          [](const C::Send& a) { return vell::send::run_send(a); },
          [](const C::Ring& a) { return vell::ring::run(a); },
          [](const C::List&) { return not_available("list"); },
          [](const C::Whoami&) { return not_available("whoami"); },
          [](const C::Stop&) { return not_available("stop"); },
          [](const C::CleanupSession&) { return not_available("cleanup-session"); },
          [](const C::KroSetup&) { return not_available("kro-setup"); },
          [](const C::Reboot&) { return not_available("reboot"); },
          [](const C::Signoff&) { return not_available("signoff"); },
          [](const C::Stash&) { return not_available("stash"); },
          [](const C::Reply& a) { return vell::send::run_reply(a); },
          [](const C::SessionResume&) { return not_available("session-resume"); },
          [](const C::PluginSessionStart&) { return not_available("plugin-session-start"); },
          [](const C::Live& a) { return run_live(a.command); },
          [](const C::NewAlarm& a) {
            // new-alarm's handler takes the parsed fields one by one rather than the whole
            // argument struct.
            return vell::new_alarm::run(a.self_id, a.time_spec, a.message_file, a.message);
          },
          [](const C::HookSubagentStart&) { return not_available("hook-subagent-start"); },
          [](const C::HookSubagentStop&) { return not_available("hook-subagent-stop"); },
          [](const C::ListWorking&) { return not_available("list-working"); },
          [](const C::PsycheWrapper&) { return not_available("_psyche-wrapper"); },
          [](const C::SpineWrapper&) { return not_available("_spine-wrapper"); },
          [](const C::TouchWrapper&) { return not_available("_touch-wrapper"); },
          [](const C::HookCheck&) { return not_available("hook-check"); },
          [](const C::HookIdle&) { return not_available("hook-idle"); },
          [](const C::HookPrompt&) { return not_available("hook-prompt"); },
          [](const C::Doctor&) { return not_available("doctor"); },
          [](const C::EchoCommune&) { return not_available("_echo-commune"); },
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Copies argv, including the program name at index 0, which the help fallback below re-parses.
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = cli::parse_command_line(args);
    // Only "vell --" gets here without a subcommand: nothing to run, so it is
    // answered like a bare call, with the help page.
    if (parsed && !parsed->command) parsed = cli::parse_command_line(std::span(args).first(args.empty() ? 0 : 1));
    if (!parsed) {
      const cli::Outcome& outcome = parsed.error();
      // A refusal goes to stderr and help or version text goes to stdout; in both cases the
      // outcome supplies the exit code.
      std::fputs(outcome.text.c_str(), outcome.is_refusal() ? stderr : stdout);
      return outcome.exit_code();
    }
    return run(*parsed->command);
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "vell: %s\n", e.what());
    return common::exit_code::unavailable;
  }
}

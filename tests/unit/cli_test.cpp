/*
 * Tests the vell command line, parsed by cli::parse_command_line from an argv whose first word is
 * "vell". Either a typed Cli record with a Commands or LiveCommands alternative comes back, or an
 * Outcome (help, version or refusal). The record tests compare the parsed variant against
 * hand-built values, so they also fix each record's field order and defaults. Other tests check
 * each refusal's text shape and exit code, close-match suggestions, the help pages against the
 * declared CommandDef tables, and Cli::from_matches on hand-built Matches trees.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using cli::Commands;
using cli::LiveCommands;
using cli::OutcomeKind;
using C = cli::Commands;
using L = cli::LiveCommands;

// Prepends the program name, which the parser skips, so the tests list only the arguments.
std::vector<std::string> argv_of(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"vell"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::expected<cli::Cli, cli::Outcome> parse(const std::vector<std::string>& args) {
  return cli::parse_command_line(argv_of(args));
}

// Brackets each argument so empty or spaced ones stay visible in traces, e.g. {"a",""} gives "[a]
// []".
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + ("[" + a + "]");
  return s;
}

// The outcome text of a call that must not parse into a record.
cli::Outcome outcome_of(const std::vector<std::string>& args) {
  // On an unexpected record the failure is recorded and a blank Help outcome returned, so the
  // caller's checks fail readably instead of reading an error that isn't there.
  auto r = parse(args);
  if (r) {
    ADD_FAILURE() << "parsed into a record: " << joined(args);
    return {OutcomeKind::Help, ""};
  }
  return r.error();
}

// The names listed in the "Commands:" section of a help page.
std::vector<std::string> listed_commands(const std::string& help) {
  // Takes the first word of each line after the "Commands:" line and stops at the first blank
  // line, so option sections below are not read.
  std::vector<std::string> names;
  std::istringstream in(help);
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line == "Commands:") {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    if (line.empty()) break;
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

struct RecordCase {
  std::vector<std::string> args;
  Commands expect;
};

// Checks the variant index first, so a case that parsed into the wrong subcommand is reported as
// such before the field comparison.
void expect_records(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(r->command.has_value());
    EXPECT_EQ(r->command->index(), c.expect.index());
    EXPECT_TRUE(*r->command == c.expect);
  }
}

// Wraps a live subcommand in the top-level Live alternative, as "vell live ..." parses.
Commands live(LiveCommands l) { return C::Live{std::move(l)}; }

// One case per declared subcommand with only its required positionals, fixing each default. Poll's
// fields run id, mode, setup, live, psyche, timeout, session id, pulse interval, once; mode
// defaults to "listen" and timeout to 500.
TEST(CommandLine, EverySubcommandParsesWithItsDefaults) {
  expect_records({
      {{"setup", "a"}, C::Setup{"a", "listen"}},
      {{"poll", "a"}, C::Poll{"a", "listen", false, false, false, 500, std::nullopt, std::nullopt, false}},
      {{"send", "t"}, C::Send{"t", std::nullopt, std::nullopt, false}},
      {{"ring", "t"}, C::Ring{"t", std::nullopt}},
      {{"list"}, C::List{false}},
      {{"whoami"}, C::Whoami{}},
      {{"stop"}, C::Stop{std::nullopt, false}},
      {{"cleanup-session"}, C::CleanupSession{std::nullopt}},
      {{"kro-setup"}, C::KroSetup{}},
      {{"reboot"}, C::Reboot{std::nullopt}},
      {{"signoff", "a"}, C::Signoff{"a", std::nullopt}},
      {{"stash", "a"}, C::Stash{"a", std::nullopt}},
      {{"reply", "s"}, C::Reply{"s", std::nullopt}},
      {{"session-resume"}, C::SessionResume{}},
      {{"plugin-session-start"}, C::PluginSessionStart{}},
      {{"new-alarm", "a", "+1h"}, C::NewAlarm{"a", "+1h", std::nullopt, {}}},
      {{"hook-subagent-start"}, C::HookSubagentStart{}},
      {{"hook-subagent-stop"}, C::HookSubagentStop{}},
      {{"list-working"}, C::ListWorking{std::nullopt}},
      {{"_psyche-wrapper", "a", "300", "2", "s"}, C::PsycheWrapper{"a", 300, 2, "s"}},
      {{"_spine-wrapper", "sp", "to"}, C::SpineWrapper{"sp", "to"}},
      {{"_touch-wrapper", "sp", "to"}, C::TouchWrapper{"sp", "to"}},
      {{"hook-check"}, C::HookCheck{}},
      {{"hook-idle"}, C::HookIdle{}},
      {{"hook-prompt"}, C::HookPrompt{}},
      {{"doctor"}, C::Doctor{false}},
      {{"_echo-commune", "u", "s", "p"}, C::EchoCommune{false, false, "u", "s", "p"}},
      {{"live", "start", "a"}, live(L::Start{"a", std::nullopt})},
      {{"live", "stop"}, live(L::Stop{std::nullopt, false})},
      {{"live", "list"}, live(L::List{})},
      {{"live", "commune"}, live(L::Commune{std::nullopt})},
      {{"live", "pulse-wait", "30"}, live(L::PulseWait{30})},
      {{"live", "list-psyches"}, live(L::ListPsyches{})},
      {{"live", "context-save", "a"}, live(L::ContextSave{"a", {}})},
      {{"live", "psyche-download"}, live(L::PsycheDownload{std::nullopt})},
      {{"live", "clear-psyche"}, live(L::ClearPsyche{std::nullopt})},
      {{"live", "revive", "a"}, live(L::Revive{"a", std::nullopt})},
      {{"live", "boot-spine", "a"}, live(L::BootSpine{"a"})},
      {{"live", "signoff", "a"}, live(L::Signoff{"a", std::nullopt, std::nullopt})},
      {{"live", "amend-signoff", "a"}, live(L::AmendSignoff{"a", {}})},
      {{"live", "fork", "a", "b"}, live(L::Fork{"a", "b", std::nullopt})},
      {{"live", "pick-spec"}, live(L::PickSpec{std::nullopt})},
  });
}

// Options may sit anywhere among the positionals and take their value either as the next word or
// after "=". A value given after "=" may start with a dash, as "--reply-to=-dash" shows.
TEST(CommandLine, ArgumentsLandInTheirFields) {
  expect_records({
      // The argument vectors the program starts itself with.
      {{"poll", "p", "listen", "--psyche", "--pulse-interval", "30", "--once"},
       C::Poll{"p", "listen", false, false, true, 500, std::nullopt, 30, true}},
      {{"poll", "p", "listen", "--live"}, C::Poll{"p", "listen", false, true, false, 500, std::nullopt, std::nullopt, false}},
      {{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"}, C::EchoCommune{true, true, "u", "s", "p"}},
      {{"_echo-commune", "--force", "u", "s", "p"}, C::EchoCommune{true, false, "u", "s", "p"}},
      {{"_echo-commune", "--forward-to-self", "u", "s", "p"}, C::EchoCommune{false, true, "u", "s", "p"}},
      // Options before, between and after positionals; both value forms.
      {{"poll", "--timeout", "7", "p", "--session-id=abc", "tcp", "--setup"},
       C::Poll{"p", "tcp", true, false, false, 7, "abc", std::nullopt, false}},
      {{"send", "--deferred", "t", "f", "--reply-to", "r"}, C::Send{"t", "f", "r", true}},
      {{"send", "t", "--reply-to=-dash"}, C::Send{"t", std::nullopt, "-dash", false}},
      {{"setup", "a", "capsule"}, C::Setup{"a", "capsule"}},
      {{"stop", "a", "--all"}, C::Stop{"a", true}},
      {{"list", "--online"}, C::List{true}},
      {{"doctor", "--fix"}, C::Doctor{true}},
      {{"signoff", "a", "yes"}, C::Signoff{"a", "yes"}},
      {{"reply", "s", "me"}, C::Reply{"s", "me"}},
      {{"cleanup-session", "sess"}, C::CleanupSession{"sess"}},
      // Aliases parse as the subcommand they stand for.
      {{"deliver", "t"}, C::Send{"t", std::nullopt, std::nullopt, false}},
      {{"ask", "t", "f"}, C::Ring{"t", "f"}},
      // "-" alone is a value, not an option.
      {{"send", "-"}, C::Send{"-", std::nullopt, std::nullopt, false}},
  });
}

// In a trailing word list, options are parsed only until the first word, after which everything is
// a word: "hello --message-file /p" is three words, while "--message-file /p hello" sets the file.
// After "--" even a second "--" and "--help" are words.
TEST(CommandLine, WordListsTakeTheRestOfTheLine) {
  expect_records({
      {{"new-alarm", "test-id", "+1h", "reminder", "body"}, C::NewAlarm{"test-id", "+1h", std::nullopt, {"reminder", "body"}}},
      {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       C::NewAlarm{"test-id", "+30m", std::filesystem::path("/tmp/x.txt"), {}}},
      {{"new-alarm", "a", "+1h", "hello", "--message-file", "/p"},
       C::NewAlarm{"a", "+1h", std::nullopt, {"hello", "--message-file", "/p"}}},
      {{"new-alarm", "a", "+1h", "--message-file", "/p", "hello"},
       C::NewAlarm{"a", "+1h", std::filesystem::path("/p"), {"hello"}}},
      {{"new-alarm", "a", "+1h", "--message-file=/p", "hello"},
       C::NewAlarm{"a", "+1h", std::filesystem::path("/p"), {"hello"}}},
      // "--" ends the options, as agents are told to write it.
      {{"new-alarm", "a", "+1h", "--", "--message-file", "x"}, C::NewAlarm{"a", "+1h", std::nullopt, {"--message-file", "x"}}},
      {{"new-alarm", "a", "+1h", "--", "-5", "--"}, C::NewAlarm{"a", "+1h", std::nullopt, {"-5", "--"}}},
      {{"new-alarm", "a", "+1h", "text", "--help"}, C::NewAlarm{"a", "+1h", std::nullopt, {"text", "--help"}}},
      {{"live", "amend-signoff", "a", "one", "-two", "--three", "four"},
       live(L::AmendSignoff{"a", {"one", "-two", "--three", "four"}})},
      {{"live", "context-save", "a", "the", "summary"}, live(L::ContextSave{"a", {"the", "summary"}})},
  });
}

// Short options take their value joined as well, so "-mbye" is -m with "bye". A negative number
// needs "--" before it, since a bare "-5" is read as an option (see the refusal at pulse-wait -5).
TEST(CommandLine, LiveArgumentsLandInTheirFields) {
  expect_records({
      {{"live", "fork", "src", "new", "--period", "120"}, live(L::Fork{"src", "new", 120})},
      {{"live", "fork", "--period=5", "src", "new"}, live(L::Fork{"src", "new", 5})},
      {{"live", "pick-spec", "--resolve", "name"}, live(L::PickSpec{"name"})},
      {{"live", "stop", "--all"}, live(L::Stop{std::nullopt, true})},
      {{"live", "signoff", "a", "-m", "bye"}, live(L::Signoff{"a", std::nullopt, "bye"})},
      {{"live", "signoff", "a", "--message", "bye"}, live(L::Signoff{"a", std::nullopt, "bye"})},
      {{"live", "signoff", "-mbye", "a", "p"}, live(L::Signoff{"a", "p", "bye"})},
      {{"live", "signoff", "a", "--message=bye"}, live(L::Signoff{"a", std::nullopt, "bye"})},
      {{"live", "start", "a", "--period", "60"}, live(L::Start{"a", 60})},
      {{"live", "revive", "--period", "60", "a"}, live(L::Revive{"a", 60})},
      {{"live", "commune", "a"}, live(L::Commune{"a"})},
      {{"live", "psyche-download", "a"}, live(L::PsycheDownload{"a"})},
      {{"live", "clear-psyche", "a"}, live(L::ClearPsyche{"a"})},
      {{"live", "pulse-wait", "--", "-5"}, live(L::PulseWait{-5})},
  });
}

// Both kinds accept only digits, with leading zeros allowed; a leading minus is accepted only for
// signed values. "+", blanks, hex, fractions, exponents and out-of-range values are refused as
// InvalidValue, not as unknown arguments.
TEST(CommandLine, IntegersAreStrictDecimal) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expect;  // nothing: refused
  };
  const Case signed_cases[] = {
      {"0", 0},
      {"010", 10},
      {"500", 500},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x10", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"five", std::nullopt},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE("i64 '" + c.text + "'");
    // The "=" form lets texts that begin with a dash, or are empty, reach the value parser instead
    // of being taken as options.
    auto r = parse({"poll", "p", "--timeout=" + c.text});
    if (c.expect) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(std::get<C::Poll>(*r->command).timeout, *c.expect);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, OutcomeKind::InvalidValue);
    }
  }

  // gen is unsigned 32-bit: 4294967295 is the largest accepted, and even "-0" is refused.
  const Case unsigned_cases[] = {
      {"0", 0},
      {"010", 10},
      {"4294967295", 4294967295},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+2", std::nullopt},
      {"0x10", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE("gen '" + c.text + "'");
    // The "--" before the tested text makes "-1" and "-0" positionals, so they fail as values
    // rather than as unknown options.
    auto r = parse({"_psyche-wrapper", "a", "1", "--", c.text, "s"});
    if (c.expect) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(std::get<C::PsycheWrapper>(*r->command).gen, *c.expect);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, OutcomeKind::InvalidValue);
    }
  }
}

// Every refusal exits 64 and its text starts with "vell: ". The text has exactly three line feeds,
// with the usage of the deepest subcommand reached on its own line. "help SUB extra" is refused
// against SUB's usage, and "--" before any subcommand is an unknown argument when more words
// follow it.
TEST(CommandLine, RefusesWhatDoesNotMatchTheDeclaration) {
  struct Case {
    std::vector<std::string> args;
    OutcomeKind kind;
    std::string usage;  // the usage line the refusal shows
  };
  const Case cases[] = {
      {{"pol"}, OutcomeKind::UnknownSubcommand, "Usage: vell <COMMAND>"},
      {{"Poll", "p"}, OutcomeKind::UnknownSubcommand, "Usage: vell <COMMAND>"},
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, OutcomeKind::UnknownSubcommand, "Usage: vell live <COMMAND>"},
      {{"live", "help"}, OutcomeKind::UnknownSubcommand, "Usage: vell live <COMMAND>"},
      {{"help", "nosuch"}, OutcomeKind::UnknownSubcommand, "Usage: vell <COMMAND>"},
      {{"help", "whoami", "extra"}, OutcomeKind::UnknownArgument, "Usage: vell whoami"},
      {{"--once"}, OutcomeKind::UnknownArgument, "Usage: vell <COMMAND>"},
      {{"--", "poll", "p"}, OutcomeKind::UnknownArgument, "Usage: vell <COMMAND>"},
      {{"live", "--version"}, OutcomeKind::UnknownArgument, "Usage: vell live <COMMAND>"},
      {{"poll", "p", "--version"}, OutcomeKind::UnknownArgument, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"poll", "p", "--bogus"}, OutcomeKind::UnknownArgument, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"poll", "p", "listen", "extra"}, OutcomeKind::UnknownArgument, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"whoami", "x"}, OutcomeKind::UnknownArgument, "Usage: vell whoami"},
      {{"send", "t", "-x"}, OutcomeKind::UnknownArgument, "Usage: vell send [OPTIONS] <TARGET> [FROM]"},
      {{"live", "pulse-wait", "-5"}, OutcomeKind::UnknownArgument, "Usage: vell live pulse-wait <SECONDS>"},
      {{"signoff"}, OutcomeKind::MissingArgument, "Usage: vell signoff <ID> [HAS_PSYCHE]"},
      {{"poll"}, OutcomeKind::MissingArgument, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"live", "start"}, OutcomeKind::MissingArgument, "Usage: vell live start [OPTIONS] <ID>"},
      {{"live", "fork", "a"}, OutcomeKind::MissingArgument, "Usage: vell live fork [OPTIONS] <SRC> <NEW_ID>"},
      {{"live", "pulse-wait"}, OutcomeKind::MissingArgument, "Usage: vell live pulse-wait <SECONDS>"},
      {{"_psyche-wrapper", "a", "1"}, OutcomeKind::MissingArgument,
       "Usage: vell _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME>"},
      {{"new-alarm", "a"}, OutcomeKind::MissingArgument,
       "Usage: vell new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."},
      {{"poll", "p", "--timeout"}, OutcomeKind::MissingValue, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"poll", "p", "--timeout", "--once"}, OutcomeKind::MissingValue, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"send", "t", "--reply-to", "-x"}, OutcomeKind::MissingValue, "Usage: vell send [OPTIONS] <TARGET> [FROM]"},
      {{"live", "signoff", "a", "-m"}, OutcomeKind::MissingValue, "Usage: vell live signoff [OPTIONS] <ID> [HAS_PSYCHE]"},
      {{"live", "pulse-wait", "soon"}, OutcomeKind::InvalidValue, "Usage: vell live pulse-wait <SECONDS>"},
      {{"live", "start", "a", "--period", "1h"}, OutcomeKind::InvalidValue, "Usage: vell live start [OPTIONS] <ID>"},
      {{"poll", "p", "--once=yes"}, OutcomeKind::InvalidValue, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"poll", "p", "--once", "--once"}, OutcomeKind::RepeatedArgument, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"poll", "p", "--timeout=1", "--timeout", "2"}, OutcomeKind::RepeatedArgument,
       "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"live", "signoff", "a", "-m", "x", "--message", "y"}, OutcomeKind::RepeatedArgument,
       "Usage: vell live signoff [OPTIONS] <ID> [HAS_PSYCHE]"},
      {{"live", "--"}, OutcomeKind::MissingSubcommand, "Usage: vell live <COMMAND>"},
  };
  // The usage is searched with a line feed on each side, so it must be a whole line, not part of a
  // longer one.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    cli::Outcome o = outcome_of(c.args);
    EXPECT_EQ(o.kind, c.kind) << o.text;
    EXPECT_TRUE(o.is_refusal());
    EXPECT_EQ(o.exit_code(), 64);
    EXPECT_TRUE(o.text.starts_with("vell: ")) << o.text;
    EXPECT_NE(o.text.find("\n" + c.usage + "\n"), std::string::npos) << o.text;
    EXPECT_EQ(std::count(o.text.begin(), o.text.end(), '\n'), 3) << o.text;
  }
}

// Misspelt subcommands, live subcommands, help topics and long options get a "did you mean" naming
// a visible name. Hidden names such as _psyche-wrapper and timed-pulse are never suggested, even
// when close.
TEST(CommandLine, SuggestsACloseMatch) {
  struct Case {
    std::vector<std::string> args;
    std::string suggestion;  // empty: none offered
  };
  const Case cases[] = {
      {{"pol"}, "poll"},
      {{"sned", "t"}, "send"},
      {{"lst"}, "list"},
      {{"hepl"}, "help"},
      {{"live", "strat", "a"}, "start"},
      {{"live", "pulsewait", "5"}, "pulse-wait"},
      {{"poll", "p", "--onc"}, "--once"},
      {{"poll", "p", "--time-out", "5"}, "--timeout"},
      {{"help", "doctr"}, "doctor"},
      // Hidden names are never offered.
      {{"_psyche-wraper"}, ""},
      {{"live", "timed-pulse", "a", "+1h", "x"}, ""},
      {{"xyzzy"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    cli::Outcome o = outcome_of(c.args);
    if (c.suggestion.empty()) EXPECT_EQ(o.text.find("did you mean"), std::string::npos) << o.text;
    else EXPECT_NE(o.text.find("did you mean '" + c.suggestion + "'?"), std::string::npos) << o.text;
  }
}

// Bare "vell" and bare "vell live" are help with exit 0, not refusals. Only the top-level page
// offers --version.
TEST(CommandLine, HelpAndVersionOutcomes) {
  cli::Outcome bare = outcome_of({});
  EXPECT_EQ(bare.kind, OutcomeKind::Help);
  EXPECT_EQ(bare.exit_code(), 0);
  EXPECT_FALSE(bare.is_refusal());
  EXPECT_TRUE(bare.text.starts_with("Zadarid vell messaging for Claude Code\n\nUsage: vell <COMMAND>\n")) << bare.text;
  EXPECT_NE(bare.text.find("-V, --version"), std::string::npos);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-V"}}) {
    cli::Outcome v = outcome_of(args);
    EXPECT_EQ(v.kind, OutcomeKind::Version);
    EXPECT_EQ(v.text, "vell 1.10.5\n");
    EXPECT_EQ(v.exit_code(), 0);
  }

  cli::Outcome live_bare = outcome_of({"live"});
  EXPECT_EQ(live_bare.kind, OutcomeKind::Help);
  EXPECT_TRUE(live_bare.text.starts_with("Live agent subcommands\n\nUsage: vell live <COMMAND>\n")) << live_bare.text;
  EXPECT_EQ(live_bare.text.find("--version"), std::string::npos);

  // "help SUB..." prints what "SUB... --help" prints, for every spelling.
  struct Same {
    std::vector<std::string> a, b;
  };
  // Each pair must give identical help text. This covers aliases (deliver, ask), -h, help on
  // nested and hidden commands, and --help after positionals, which still shows the page rather
  // than parsing the command.
  const Same same[] = {
      {{"help"}, {"--help"}},
      {{"-h"}, {"--help"}},
      {{"help", "poll"}, {"poll", "--help"}},
      {{"help", "send"}, {"send", "-h"}},
      {{"help", "deliver"}, {"send", "--help"}},
      {{"deliver", "--help"}, {"send", "--help"}},
      {{"help", "ask"}, {"ring", "--help"}},
      {{"help", "live"}, {"live", "--help"}},
      {{"help", "live", "fork"}, {"live", "fork", "--help"}},
      {{"help", "_psyche-wrapper"}, {"_psyche-wrapper", "--help"}},
      {{"poll", "p", "--help"}, {"poll", "--help"}},
      {{"help", "help"}, {"help", "--help"}},
  };
  for (const auto& s : same) {
    SCOPED_TRACE(joined(s.a) + " vs " + joined(s.b));
    cli::Outcome a = outcome_of(s.a), b = outcome_of(s.b);
    EXPECT_EQ(a.kind, OutcomeKind::Help);
    EXPECT_EQ(b.kind, OutcomeKind::Help);
    EXPECT_EQ(a.text, b.text);
  }
}

// The top-level page lists the visible commands in declaration order, help last. Aliases and
// hidden commands appear neither in that list nor as an indented name anywhere on the page.
TEST(CommandLine, HelpListsVisibleCommandsOnly) {
  std::vector<std::string> top = listed_commands(outcome_of({}).text);
  EXPECT_EQ(top, (std::vector<std::string>{"setup", "poll", "send", "ring", "list", "whoami", "stop",
                                           "cleanup-session", "kro-setup", "reboot", "session-resume",
                                           "plugin-session-start", "live", "new-alarm", "list-working", "doctor",
                                           "help"}));
  std::string help = outcome_of({"--help"}).text;
  for (const char* hidden : {"deliver", "ask", "signoff", "stash", "reply", "hook-subagent-start", "hook-subagent-stop",
                             "_psyche-wrapper", "_spine-wrapper", "_touch-wrapper", "hook-check", "hook-idle",
                             "hook-prompt", "_echo-commune"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(std::count(top.begin(), top.end(), hidden), 0);
    EXPECT_EQ(help.find(std::string("  ") + hidden + " "), std::string::npos);
  }

  EXPECT_EQ(listed_commands(outcome_of({"live"}).text),
            (std::vector<std::string>{"start", "stop", "list", "commune", "pulse-wait", "list-psyches", "context-save",
                                      "psyche-download", "clear-psyche", "revive", "boot-spine", "signoff",
                                      "amend-signoff", "fork", "pick-spec"}));
}

// Every declared about and help text reaches its command's help page whole:
// no wrapping, escaping or truncation, hidden commands included.
TEST(CommandLine, HelpPagesCarryTheDeclaredTexts) {
  // A page starts with the command's about text and a blank line, and contains each argument's
  // non-empty help text verbatim.
  auto check = [](const cli::CommandDef& def, const std::vector<std::string>& path) {
    SCOPED_TRACE(joined(path));
    std::vector<std::string> args = path;
    args.push_back("--help");
    std::string help = outcome_of(args).text;
    EXPECT_TRUE(help.starts_with(std::string(def.about) + "\n\n")) << help;
    for (const cli::ArgDef& a : def.args) {
      if (!a.help.empty()) {
        EXPECT_NE(help.find(std::string(a.help)), std::string::npos) << a.id;
      }
    }
  };
  // Walks every declared command, hidden ones included, so a new declaration is checked without a
  // new case.
  for (const cli::CommandDef& def : Commands::declared()) check(def, {std::string(def.name)});
  for (const cli::CommandDef& def : LiveCommands::declared()) check(def, {"live", std::string(def.name)});

  // Texts whose punctuation is easy to lose.
  struct Text {
    std::vector<std::string> path;
    std::string text;
  };
  // These texts hold em dashes, quotes, backticks, braces, "$" and "|", which would show any
  // escaping or mangling. The option lines fix how names and value placeholders are rendered.
  const Text texts[] = {
      {{"live", "fork"}, "Source agent ID \u2014 must have an existing context file in psyches/tracked/"},
      {{"live", "fork"}, "New agent ID \u2014 must not already have an vellery perch"},
      {{"live", "fork"}, "Copies {src}.md and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`."},
      {{"live", "pick-spec"}, "output kind is \"resolve\" instead of auto/pick/prompt-new"},
      {{"live", "pick-spec"}, "emits an `auto`/`pick`/`prompt-new` spec"},
      {{"_echo-commune"}, "dual-dispatches the `<EVENT type=\"echo_commune\" ...>` envelope"},
      {{"_echo-commune"}, "PRESERVES the `VELL_ECHO_COMMUNE` recursion guard"},
      {{"hook-idle"}, "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)"},
      {{"new-alarm"}, "relocated under $VELL because the Self listener owns firing. See Phase 18.7)"},
      {{"poll"}, "--timeout <TIMEOUT>"},
      {{"poll"}, "TCP accept timeout in milliseconds (default: 500)"},
      {{"poll"}, "[MODE]"},
      {{"live", "signoff"}, "-m, --message <MESSAGE>"},
      {{"new-alarm"}, "--message-file <MESSAGE_FILE>"},
      {{"_echo-commune"}, "--forward-to-self"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(joined(t.path) + ": " + t.text);
    std::vector<std::string> args = t.path;
    args.push_back("--help");
    EXPECT_NE(outcome_of(args).text.find(t.text), std::string::npos);
  }
}

// The 28 declared names include hidden ones. Aliases, "help", wrong case, the empty name and
// live-only names such as "start" are not top-level subcommands.
TEST(CommandLine, HasSubcommandKnowsTheDeclaredNamesOnly) {
  std::set<std::string> declared;
  for (const cli::CommandDef& def : Commands::declared()) declared.emplace(def.name);
  EXPECT_EQ(declared.size(), 28u);
  for (const std::string& name : declared) EXPECT_TRUE(Commands::has_subcommand(name)) << name;
  for (const char* name : {"deliver", "ask", "help", "Poll", "", "start", "timed-pulse"})
    EXPECT_FALSE(Commands::has_subcommand(name)) << name;
}

// The conversion guards: matches that disagree with the records are
// refused as a whole, never turned into a half-built record.
TEST(CommandLine, ConversionRefusesMatchesThatDisagreeWithTheRecords) {
  // Builds a root Matches naming one subcommand, whose sub level holds the given argument values,
  // as the parser would hand them over.
  auto level = [](std::string_view name, std::vector<cli::ArgValues> args) {
    cli::Matches above;
    above.subcommand = name;
    above.sub = std::make_unique<cli::Matches>();
    above.sub->args = std::move(args);
    return above;
  };
  struct Case {
    const char* what;
    cli::Matches root;
    OutcomeKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // "list" with no recorded "online" is refused, so conversion expects every flag to be present in
  // the matches, not just set ones.
  cases.push_back({"required positional missing", level("setup", {{"mode", {std::string("listen")}}}),
                   OutcomeKind::MissingArgument, "the following required argument was not provided: id"});
  cases.push_back({"flag missing", level("list", {}), OutcomeKind::MissingArgument,
                   "the following required argument was not provided: online"});
  cases.push_back({"live without its subcommand", level("live", {}), OutcomeKind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  {
    cli::Matches root = level("live", {});
    root.sub->subcommand = "timed-pulse";
    root.sub->sub = std::make_unique<cli::Matches>();
    cases.push_back({"unknown live name", std::move(root), OutcomeKind::UnknownSubcommand,
                     "the subcommand 'timed-pulse' wasn't recognized"});
  }
  {
    cli::Matches root = level("live", {});
    root.sub->subcommand = "pulse-wait";
    root.sub->sub = std::make_unique<cli::Matches>();
    // "5" stored as text where pulse-wait declares an integer is refused, as a type mismatch in
    // the matches, not parsed.
    root.sub->sub->args = {{"seconds", {std::string("5")}}};
    cases.push_back({"text where a number belongs", std::move(root), OutcomeKind::InvalidValue,
                     "the argument 'seconds' does not hold its declared type"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cli::Cli::from_matches(c.root);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }

  // A name the root does not declare converts to no command at all.
  auto none = cli::Cli::from_matches(level("help", {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->command.has_value());
  EXPECT_FALSE(cli::Cli::from_matches(cli::Matches{})->command.has_value());
  // Commands::from_matches itself needs a chosen subcommand.
  EXPECT_EQ(Commands::from_matches(cli::Matches{}).error().kind, OutcomeKind::MissingSubcommand);
  // The message echoes the unrecognized name as given.
  EXPECT_EQ(Commands::from_matches(level("nosuch", {})).error().message, "the subcommand 'nosuch' wasn't recognized");
}

// "vell --" matches no subcommand: a Cli without a command, not a refusal.
TEST(CommandLine, DoubleDashAloneYieldsNoCommand) {
  // "--" ends options before any subcommand word, leaving nothing to match, which is why "-- poll
  // p" is refused while "--" alone is not.
  auto r = parse({"--"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->command.has_value());
}

}  // namespace

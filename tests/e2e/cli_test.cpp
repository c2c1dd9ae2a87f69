// The command line as a user meets it: which stream carries what, and the
// exit code of every kind of outcome.
#include <gtest/gtest.h>

#include "vell_test.hpp"

namespace {

using vell_test::run_vell;
using vell_test::TempHome;

// Each case runs vell once in a shared temporary home and checks three things: the exit code, that
// the expected text appears on the stream named by carrier, and that the other stream is empty.
// Help and usage give 0 on standard output, refused commands or values give 64 on standard error,
// and commands that are not available give 69.
TEST(CommandLineRun, StreamsAndExitCodes) {
  enum Stream { Out, Err };
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    Stream carrier;        // the stream that holds the text; the other stays empty
    std::string contains;  // part of the text
  };
  const Case cases[] = {
      {{}, 0, Out, "Usage: vell <COMMAND>"},
      {{"--"}, 0, Out, "Usage: vell <COMMAND>"},
      {{"--help"}, 0, Out, "Zadarid vell messaging for Claude Code\n"},
      {{"--version"}, 0, Out, "vell 1.10.5\n"},
      {{"live"}, 0, Out, "Usage: vell live <COMMAND>"},
      {{"help", "live", "fork"}, 0, Out, "Usage: vell live fork [OPTIONS] <SRC> <NEW_ID>"},
      {{"pol"}, 64, Err, "vell: unrecognized subcommand 'pol'; did you mean 'poll'?\nUsage: vell <COMMAND>\n"},
      {{"poll"}, 64, Err, "Usage: vell poll [OPTIONS] <ID> [MODE]"},
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, 64, Err, "unrecognized subcommand 'timed-pulse'"},
      {{"live", "--version"}, 64, Err, "unexpected argument '--version'"},
      {{"_psyche-wrapper", "a", "1", "4294967296", "s"}, 64, Err, "invalid value '4294967296'"},
      {{"poll", "p", "--once", "--once"}, 64, Err, "cannot be used more than once"},
      {{"poll", "p", "listen", "--psyche", "--pulse-interval", "0", "--once"}, 64, Err,
       "--pulse-interval must be at least 1 second"},
      {{"deliver", "target"}, 64, Err, "[vell] empty message"},
      {{"live", "start", "a"}, 69, Err, "vell: 'live start' is not available yet\n"},
      {{"_echo-commune", "--force", "u", "s", "p"}, 69, Err, "vell: '_echo-commune' is not available yet\n"},
  };
  TempHome home;
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    // Labels any failure with the command line that was run.
    SCOPED_TRACE("vell" + shown);
    auto r = run_vell(home, c.args);
    // Standard error is shown on failure to explain an unexpected exit code.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::string& text = c.carrier == Out ? r.out : r.err;
    const std::string& other = c.carrier == Out ? r.err : r.out;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(other, "");
  }
}

// The help subcommand must print exactly what the help flags print, for the short -h as well as
// --help. Bare help must print what a bare vell with no arguments prints.
TEST(CommandLineRun, HelpSubcommandPrintsWhatHelpFlagPrints) {
  TempHome home;
  for (const auto& [a, b] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"help", "poll"}, {"poll", "--help"}},
           {{"help", "live", "signoff"}, {"live", "signoff", "-h"}},
           {{"help"}, {}},
       }) {
    auto x = run_vell(home, a), y = run_vell(home, b);
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_EQ(y.exit_code, 0);
    // Non-empty output rules out a pass where both runs print nothing.
    EXPECT_FALSE(x.out.empty());
    EXPECT_EQ(x.out, y.out);
  }
}

}  // namespace

// send, its alias deliver, and reply as an agent runs them from its shell:
// the message on standard input, the target's listener or spool receiving it.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "vell_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vell_test;
using namespace std::chrono_literals;

// One row of a spool's messages table. deferred defaults to 0, so ordinary cases can leave it out.
// The defaulted == lets EXPECT_EQ compare whole vectors.
struct Spooled {
  std::string from_id, body;
  std::int64_t deferred = 0;
  bool operator==(const Spooled&) const = default;
};

// Every row of a perch's spool, in order.
std::vector<Spooled> spool_rows(const TempHome& home, std::string_view id) {
  std::vector<Spooled> out;
  fs::path db_path = home.perch(id) / "spool.db";
  // A missing database, or a failure to open or prepare it, yields an empty list, so a perch that
  // was never spooled compares equal to {}.
  if (!fs::exists(db_path)) return out;
  auto db = common::sqlite::Database::open(db_path);
  if (!db) return out;
  auto st = db->prepare("SELECT from_id, body, deferred FROM messages ORDER BY id");
  if (!st) return out;
  while (true) {
    auto more = st->step();
    // step gives an error or false at the end of the rows; either one stops the loop.
    if (!more || !*more) break;
    out.push_back({*st->column_text(0), *st->column_text(1), st->column_int64(2)});
  }
  return out;
}

// Runs vell with the given standard input and all other options left at their defaults.
RunResult send(const TempHome& home, const std::vector<std::string>& args, std::string stdin_text) {
  RunOptions o;
  o.stdin_text = std::move(stdin_text);
  return run_vell(home, args, o);
}

// The cases share one home, so expected collects rows per target. Each run compares the target's
// whole spool in order. For example, "two\nlines\r\n" is stored as "two\nlines": the trailing line
// ending is stripped and the inner newline is kept. A missing sender is stored as an empty
// from_id.
TEST(SendCommand, StdinReachesTheSpoolOfAPerchWithoutListener) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string target;
    Spooled row;
  } cases[] = {
      {{"send", "bob", "alice"}, "hello\n", "bob", {"alice", "hello"}},
      {{"send", "bob"}, "no sender", "bob", {"", "no sender"}},
      {{"deliver", "bob", "alice"}, "two\nlines\r\n", "bob", {"alice", "two\nlines"}},
      // --reply-to names the recipient; TARGET is then the sender's own id.
      {{"send", "alice", "--reply-to", "carol"}, "re: hi", "carol", {"alice", "re: hi"}},
      {{"reply", "carol", "alice"}, "older form", "carol", {"alice", "older form"}},
      {{"reply", "carol"}, "anonymous reply", "carol", {"", "anonymous reply"}},
      {{"send", "--deferred", "dave", "alice"}, "later", "dave", {"alice", "later", 1}},
      {{"send", "dave", "--reply-to", "erin", "--deferred"}, "later too", "erin", {"dave", "later too", 1}},
  };
  std::map<std::string, std::vector<Spooled>> expected;
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("vell" + shown);
    auto r = send(home, c.args, c.stdin_text);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expected[c.target].push_back(c.row);
    EXPECT_EQ(spool_rows(home, c.target), expected[c.target]);
    // Every spool write also leaves a .has-messages marker in the target's perch.
    EXPECT_TRUE(fs::exists(home.perch(c.target) / ".has-messages"));
  }
  // Drained as a poll would take them: ordinary rows only, sender header first.
  ScopedHome scoped(home);
  // Rows with a sender come back prefixed "__REPLY_TO__:alice\n"; the row with an empty sender
  // comes back as the bare body. dave's only row is deferred, so draining it gives an empty
  // vector. value_or("?") turns an error into a visible mismatch.
  auto drained = common::spool::drain_non_deferred("bob", home.vellery());
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(*drained, (std::vector<std::string>{"__REPLY_TO__:alice\nhello", "no sender",
                                                "__REPLY_TO__:alice\ntwo\nlines"}));
  EXPECT_EQ(common::spool::drain_non_deferred("dave", home.vellery()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
}

TEST(SendCommand, ARunningListenerGetsTheMessageAsAFrame) {
  TempHome home;
  ScopedHome scoped(home);
  // The listener is bound inside this process under the temp home, so send finds it and delivers a
  // frame instead of spooling.
  auto l = common::listener::Listener::bind("bob", 500ms);
  ASSERT_TRUE(l.has_value()) << l.error();

  auto r = send(home, {"send", "bob", "alice"}, "wake up\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // The frame carries the sender header and the body, ending in a newline.
  EXPECT_EQ(l->blocking_until(platform::net::Clock::now() + 5s), "__REPLY_TO__:alice\nwake up\n");

  r = send(home, {"reply", "bob"}, "anon");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(l->blocking_until(platform::net::Clock::now() + 5s), "anon\n");
  // Both frames went to the listener, so bob's spool stays empty.
  EXPECT_EQ(spool_rows(home, "bob"), std::vector<Spooled>{});

  // A deferred message does not wake the listener: it waits in the spool.
  r = send(home, {"send", "bob", "alice", "--deferred"}, "no hurry");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No frame arrives within 300 ms, and the deferred row shows up in the spool with deferred set
  // to 1.
  EXPECT_EQ(l->blocking_until(platform::net::Clock::now() + 300ms), std::nullopt);
  EXPECT_EQ(spool_rows(home, "bob"), (std::vector<Spooled>{{"alice", "no hurry", 1}}));
}

TEST(SendCommand, RefusesBadInputWithOneLineAndStoresNothing) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string line;  // the start of the one line on standard error
  } cases[] = {
      {{"send", "../x", "alice"}, "hi", 64, "[vell] invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}"},
      {{"send", std::string(65, 'a')}, "hi", 64, "[vell] invalid agent_id 'aaaa"},
      {{"send", "bob", "al ice"}, "hi", 64, "[vell] invalid agent_id 'al ice'"},
      {{"send", "bob", ""}, "hi", 64, "[vell] invalid agent_id ''"},
      {{"send", "alice", "--reply-to", "b:c"}, "hi", 64, "[vell] invalid agent_id 'b:c'"},
      {{"reply", "a/b", "alice"}, "hi", 64, "[vell] invalid agent_id 'a/b'"},
      {{"send", "bob", "alice"}, "", 64, "[vell] empty message"},
      {{"send", "bob", "alice"}, "\n\r\n", 64, "[vell] empty message"},
      {{"send", "--deferred", "bob"}, "", 64, "[vell] empty message"},
      {{"send", "bob", "alice"}, "bad \xC3\x28 bytes", 64, "[vell] the message on standard input is not valid UTF-8"},
      {{"send", "alice", "extra", "--reply-to", "bob"}, "hi", 64, "[vell] with --reply-to"},
  };
  // Each bad input must exit 64, print nothing on stdout, and print exactly one newline-terminated
  // stderr line starting with the expected text. "\n\r\n" counts as empty once line endings are
  // stripped.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("vell" + shown);
    auto r = send(home, c.args, c.stdin_text);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
  }
  // No perch folder was made for any of them.
  if (fs::exists(home.vellery())) {
    for (const auto& e : fs::directory_iterator(home.vellery())) {
      EXPECT_FALSE(e.is_directory()) << e.path();
    }
  }
}

TEST(SendCommand, AMessageThatCannotBeStoredFailsWithOneLine) {
  TempHome home;
  // A folder where bob's spool database belongs: the spool cannot open it.
  fs::create_directories(home.perch("bob") / "spool.db");
  // Both the ordinary and the deferred form end up writing bob's spool, because bob has no
  // listener, so both must fail with 69 and a single stderr line that names bob.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "bob", "alice"}, std::vector<std::string>{"send", "bob", "--deferred"}}) {
    auto r = send(home, args, "lost?");
    EXPECT_EQ(r.exit_code, 69);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("[vell] could not deliver the message to 'bob': ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace

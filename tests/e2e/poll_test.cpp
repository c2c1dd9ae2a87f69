// The receiving poll and setup as their callers run them: real processes in
// a throw-away data home, real spools, registry rows and loopback frames.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <cstdint>
#include <set>
#include <thread>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vellery.hpp"
#include "platform/net.hpp"
#include "vell/new_alarm.hpp"
#include "vell_test.hpp"

namespace {

using namespace vell_test;
using namespace std::chrono_literals;

// Stores a row directly through the library inside a ScopedHome of the test's home, as the other
// direct library calls in this file do.
void spool(const TempHome& home, const std::string& id, const std::string& from, const std::string& body) {
  ScopedHome scoped(home);
  ASSERT_TRUE(common::spool::spool_message(id, from, body, home.vellery()));
}

// A failed read is reported but yields an empty list, so the caller's own checks still run.
std::vector<common::spool::SpooledMessage> waiting(const TempHome& home, const std::string& id) {
  ScopedHome scoped(home);
  auto rows = common::spool::peek_all(id, home.vellery());
  EXPECT_TRUE(rows) << rows.error();
  return rows.value_or(std::vector<common::spool::SpooledMessage>{});
}

// Connects to a listener and writes raw bytes; the socket stays open as
// long as the returned object lives.
platform::net::Socket raw_peer(const std::string& address, std::string_view bytes) {
  // On a failed connect it records the failure and returns an empty Socket.
  auto s = platform::net::connect(address, 2000ms);
  EXPECT_TRUE(s) << s.error();
  if (!s) return {};
  EXPECT_TRUE(platform::net::write_all(*s, bytes, std::nullopt));
  return std::move(*s);
}

// Writes one complete frame; the connection closes when s leaves the scope.
void send_frame(const std::string& address, const std::string& from, const std::string& body) {
  auto s = platform::net::connect(address, 2000ms);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(common::protocol::write_message(*s, from, body));
}

RunOptions with_env(std::map<std::string, std::string> env) {
  RunOptions opts;
  opts.env = std::move(env);
  return opts;
}

// The line a poll prints for a message; bodies passed here must already be in printed form.
std::string msg(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

// The perch record after its listener was given up: pid "BUSY".
std::optional<common::types::InfoJson> released_record(const TempHome& home, const std::string& id) {
  // Also fails the test when the record cannot be read.
  auto info = common::types::read_info(home.perch(id) / "info.json");
  EXPECT_TRUE(info) << id << " has no readable record";
  if (info) {
    EXPECT_EQ(info->pid, common::types::PidValue(std::string("BUSY")));
  }
  return info;
}

// After setup the perch must have an inbox folder, a ready file, and a record holding the id, the
// mode, the Listener state and pid "BUSY". Setup prints exactly one line.
TEST(Setup, RegistersThePerchAndRefusesBadIds) {
  TempHome home;
  auto r = run_vell(home, {"setup", "a1", "capsule-mode"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Registered perch a1 (mode capsule-mode"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(fs::is_directory(home.perch("a1") / "inbox"));
  EXPECT_TRUE(fs::exists(home.perch("a1") / "ready"));
  auto info = common::types::read_info(home.perch("a1") / "info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vell_id, "a1");
  EXPECT_EQ(info->mode, "capsule-mode");
  EXPECT_EQ(info->state, common::types::PerchState::Listener);
  EXPECT_EQ(info->pid, common::types::PidValue(std::string("BUSY")));

  // The refused ids are a parent-path escape, one with a slash, an empty one and an over-long one;
  // each must exit 64 with nothing on standard output.
  for (const char* bad : {"../evil", "a/b", "", "x-psyche-but-way-too-long-for-an-agent-id-xxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    auto refused = run_vell(home, {"setup", bad});
    EXPECT_EQ(refused.exit_code, 64) << bad;
    EXPECT_NE(refused.err.find("invalid agent_id"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  // Neither "../evil" nor "a/b" may have created a folder.
  EXPECT_FALSE(fs::exists(home.zam() / "evil"));
  EXPECT_FALSE(fs::exists(home.vellery() / "a"));
}

// Run on a perch that a poll serves, setup names that poll's process and leaves the poll's pid in
// the record.
TEST(Setup, LeavesTheRecordOfARunningPoll) {
  TempHome home;
  Child poll(home, {"poll", "a1"});
  wait_registered(home, "a1");
  auto r = run_vell(home, {"setup", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("already served by process " + std::to_string(poll.pid())), std::string::npos) << r.out;
  auto info = common::types::read_info(home.perch("a1") / "info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue(static_cast<std::uint32_t>(poll.pid())));
}

// The refused values are a timeout of 0, a negative value in "=" form, 2147483648 (one past the
// largest 32-bit signed value), and a pulse interval below 1. An id of 65 bytes and one of 64
// bytes plus a suffix are refused too.
TEST(Poll, RefusesBadArguments) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"poll", "../x"}, "invalid agent_id '../x'"},
      {{"poll", std::string(65, 'a')}, "invalid agent_id"},
      {{"poll", std::string(64, 'a') + "-psychx"}, "invalid agent_id"},
      {{"poll", "a1", "--timeout", "0"}, "--timeout must be from 1"},
      {{"poll", "a1", "--timeout=-5"}, "--timeout must be from 1"},
      {{"poll", "a1", "--timeout", "2147483648"}, "--timeout must be from 1"},
      {{"poll", "a1", "--pulse-interval", "0"}, "--pulse-interval must be at least 1"},
      {{"poll", "a1", "--pulse-interval=-1"}, "--pulse-interval must be at least 1"},
  };
  for (const auto& c : cases) {
    auto r = run_vell(home, c.args);
    EXPECT_EQ(r.exit_code, 64) << c.args[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A refused command must not have created the perch.
  EXPECT_FALSE(fs::exists(home.perch("a1")));
}

// An empty from stands for an anonymous sender. A line break in the body prints as <br>, and &, <
// and > are escaped. A body that is already an EVENT line, or a PULSE_TRIGGER line, prints
// unchanged.
TEST(Poll, LiveFramesBecomeOneLineEach) {
  TempHome home;
  Child poll(home, {"poll", "a1"});
  std::string addr = wait_registered(home, "a1");
  const std::string echo = "<EVENT type=\"echo_commune\" from=\"d\" timestamp=\"t\" note=\"n\">brief</EVENT>";
  struct Case {
    std::string from, body, line;
  } cases[] = {
      {"bob", "hello", msg("bob", "hello")},
      {"", "anonymous", msg("", "anonymous")},
      {"bob", "two\nlines & <tags>", msg("bob", "two<br>lines &amp; &lt;tags&gt;")},
      {"digest", echo, echo},
      {"", "PULSE_TRIGGER (2026-05-13T07:42:25Z)", "PULSE_TRIGGER (2026-05-13T07:42:25Z)"},
  };
  for (const auto& c : cases) {
    send_frame(addr, c.from, c.body);
    EXPECT_EQ(poll.read_line(10s), c.line);
  }
  EXPECT_TRUE(poll.running());
  // Frames reach the poll, not the spool.
  EXPECT_TRUE(waiting(home, "a1").empty());
}

// The send goes through the live listener. The trailing line break that send strips must not reach
// the printed line, and the spool must stay empty.
TEST(Poll, LiveDeliveryFromSend) {
  TempHome home;
  Child poll(home, {"poll", "a1"});
  wait_registered(home, "a1");
  RunOptions in;
  in.stdin_text = "hello from bob\n";
  auto sent = run_vell(home, {"send", "a1", "bob"}, in);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(poll.read_line(10s), msg("bob", "hello from bob"));
  EXPECT_TRUE(waiting(home, "a1").empty());
}

TEST(Poll, EightSendersAHundredMessagesEachArriveExactlyOnce) {
  TempHome home;
  Child poll(home, {"poll", "a1"});
  wait_registered(home, "a1");
  constexpr int kSenders = 8, kEach = 100;
  // $0 is the vell binary and $1 the sender number, both given after the script to sh -c. Each
  // sender pipes m0 to m99 into send and exits 1 at the first failed send.
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(kEach) +
      " ]; do echo \"m$i\" | \"$0\" send a1 \"s$1\" || exit 1; i=$((i+1)); done";
  std::vector<std::unique_ptr<Child>> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.push_back(std::make_unique<Child>(home, std::vector<std::string>{"-c", script, VELL_BINARY, std::to_string(s)},
                                              RunOptions{}, "/bin/sh"));
  std::map<std::string, int> count;
  // Reads exactly 800 lines and counts each distinct line; a line seen twice would show as a count
  // of 2.
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto line = poll.read_line(60s);
    ASSERT_TRUE(line) << "only " << n << " lines arrived";
    ++count[*line];
  }
  for (auto& sender : senders) EXPECT_EQ(sender->wait(60s), 0);
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(count[msg("s" + std::to_string(s), "m" + std::to_string(i))], 1) << s << "/" << i;
  // 800 distinct lines after 800 reads means no line was duplicated or foreign.
  EXPECT_EQ(count.size(), static_cast<std::size_t>(kSenders * kEach));
  // Nothing more comes: no message was written twice, from the spool or otherwise.
  EXPECT_EQ(poll.read_line(2s), std::nullopt);
}

// A live poll with a session id must listen on the loopback address. Its record must carry the
// poll's pid, the session id, the Live state and the working folder written with forward slashes.
TEST(Poll, RecordAndRegistryWhileItRuns) {
  TempHome home;
  Child poll(home, {"poll", "a1", "listen", "--live", "--session-id", "sess-1"});
  std::string addr = wait_registered(home, "a1");
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  ASSERT_TRUE(eventually([&] { return fs::exists(home.perch("a1") / "ready"); }));
  auto info = common::types::read_info(home.perch("a1") / "info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue(static_cast<std::uint32_t>(poll.pid())));
  EXPECT_EQ(info->session_id, "sess-1");
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  EXPECT_EQ(info->cwd, common::vellery::to_forward_slash(fs::canonical(home.work())));
  ScopedHome scoped(home);
  EXPECT_EQ(common::registry::lookup_pid("a1", home.vellery()), static_cast<std::uint32_t>(poll.pid()));
}

// Three rows wait. A --once poll prints the oldest and exits 0, leaving the other two in order; a
// streaming poll then prints them, and the spool ends empty.
TEST(Poll, SpooledRowsInOrderAndOnceTakesExactlyOne) {
  TempHome home;
  spool(home, "a1", "bob", "first");
  spool(home, "a1", "", "second");
  spool(home, "a1", "carol", "third\nline");

  auto once = run_vell(home, {"poll", "a1", "--once"});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(once.out, msg("bob", "first") + "\n");
  auto left = waiting(home, "a1");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].body, "second");
  EXPECT_EQ(left[1].body, "third\nline");

  Child stream(home, {"poll", "a1"});
  EXPECT_EQ(stream.read_line(10s), msg("", "second"));
  EXPECT_EQ(stream.read_line(10s), msg("carol", "third<br>line"));
  EXPECT_TRUE(eventually([&] { return waiting(home, "a1").empty(); }));
}

TEST(Poll, ASpooledRowWaitingBeforeTheListenerIsUp) {
  // A message sent while no poll runs waits in the spool; the next poll
  // writes it without anyone connecting.
  TempHome home;
  spool(home, "a1-psyche", "a1", "for the psyche");
  // The wrapper variable is set but no newer install exists, so the poll runs here, prints the
  // waiting row and writes nothing to standard error.
  auto r = run_vell(home, {"poll", "a1-psyche", "listen", "--psyche", "--pulse-interval", "30", "--once"},
                    with_env({{"VELL_UNDER_WRAPPER", "1"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, msg("a1", "for the psyche") + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Poll, KilledWhileRowsWaitLosesNone) {
  TempHome home;
  constexpr int kRows = 300;
  const std::string pad(1000, 'x');  // enough rows to fill the output pipe
  for (int i = 0; i < kRows; ++i) spool(home, "a1", "bob", "row-" + std::to_string(i) + " " + pad);

  // Five lines are read, then the poll is killed while it still has rows to write. Every row must
  // then be either printed or still spooled, and some must be left, which shows the kill came
  // mid-drain.
  Child poll(home, {"poll", "a1"});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(poll.read_line(10s));
  // The poll now waits for room in the pipe with rows still unwritten.
  std::this_thread::sleep_for(300ms);
  poll.signal(SIGKILL);
  ASSERT_TRUE(poll.wait(10s));
  std::string rest = poll.read_all(5s);

  std::set<int> seen = {0, 1, 2, 3, 4};
  const std::string head = "<EVENT type=\"msg\" from=\"bob\">row-";
  const std::string tail = " " + pad + "</EVENT>";
  std::size_t start = 0;
  // Parses each full line left in the pipe; the row number follows the fixed head, so "row-17
  // xxx..." gives 17. A spool body gives its number from offset 4.
  for (std::size_t nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = rest.substr(start, nl - start);
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line.substr(0, 80);
    seen.insert(std::stoi(line.substr(head.size())));
  }
  std::set<int> left;
  for (const auto& row : waiting(home, "a1")) left.insert(std::stoi(row.body.substr(4)));
  EXPECT_FALSE(left.empty());
  for (int i = 0; i < kRows; ++i) EXPECT_TRUE(seen.contains(i) || left.contains(i)) << "row " << i << " lost";
}

// Three misbehaving connections are made while the poll runs; the poll must still print two later
// frames and keep running.
TEST(Poll, BadPeersDoNotStopIt) {
  TempHome home;
  Child poll(home, {"poll", "a1"});
  std::string addr = wait_registered(home, "a1");
  // A length of 4 GiB - 1, refused before any payload is read.
  auto huge = raw_peer(addr, std::string("\xff\xff\xff\xff", 4) + "abc");
  // A frame of 100 bytes of which only 10 ever come.
  auto stalled = raw_peer(addr, std::string("\x00\x00\x00\x64", 4) + "0123456789");
  // A peer that connects and closes without a word.
  { auto silent = raw_peer(addr, ""); }
  send_frame(addr, "bob", "after the bad peers");
  EXPECT_EQ(poll.read_line(20s), msg("bob", "after the bad peers"));
  send_frame(addr, "bob", "and again");
  EXPECT_EQ(poll.read_line(20s), msg("bob", "and again"));
  EXPECT_TRUE(poll.running());
}

// A psyche poll with a 1-second pulse interval and no traffic prints one pulse line of fixed
// length, then exits 0 with nothing more. It must remove its registry row and leave its record
// released with the Psyche state.
TEST(Poll, PulseLineAfterAQuietInterval) {
  TempHome home;
  Child poll(home, {"poll", "a1-psyche", "listen", "--psyche", "--pulse-interval", "1"});
  auto line = poll.read_line(20s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("PULSE_TRIGGER (")) << *line;
  EXPECT_EQ(line->size(), std::string("PULSE_TRIGGER (2026-05-13T07:42:25Z)").size()) << *line;
  EXPECT_EQ(poll.wait(10s), 0);
  EXPECT_EQ(poll.read_all(1s), "");
  // The listener is given up as on every end of its own.
  EXPECT_FALSE(address_of(home, "a1-psyche"));
  auto info = released_record(home, "a1-psyche");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, common::types::PerchState::Psyche);
}

TEST(Poll, ATerminationSignalReleasesTheListenerAndExitsOne) {
  // Each signal gets a fresh home. Each one must end the poll with exit 1 and no output, remove
  // its registry row and release the record to "BUSY", while the ready file stays.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempHome home;
    Child poll(home, {"poll", "a1", "--timeout", "60000"});
    wait_registered(home, "a1");
    poll.signal(sig);
    EXPECT_EQ(poll.wait(10s), 1);
    EXPECT_EQ(poll.read_all(1s), "");
    EXPECT_FALSE(address_of(home, "a1"));
    released_record(home, "a1");
    EXPECT_TRUE(fs::exists(home.perch("a1") / "ready"));
  }
}

// The poll reports the failed registration on standard error, but it still prints the spooled row,
// exits 0 and releases its record.
TEST(Poll, WithoutAListenerItGoesOnWithTheSpool) {
  TempHome home;
  // A registry that cannot be opened: the listener cannot register.
  fs::create_directories(home.vellery() / ".registry");
  spool(home, "a1", "bob", "from the spool");
  auto r = run_vell(home, {"poll", "a1", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, msg("bob", "from the spool") + "\n");
  EXPECT_NE(r.err.find("Failed to register address"), std::string::npos) << r.err;
  released_record(home, "a1");
}

// A newer install as Claude Code's plugin manifest names it: a version
// folder holding an executable of vell's file name (a script here).
void fake_newer_install(const TempHome& home, const std::string& script) {
  // The install folder is named after the version and holds a script named vell with mode 755; the
  // manifest in the test's home points at that folder.
  fs::path folder = home.root() / "plugin-cache" / "9.9.9";
  fs::create_directories(folder);
  write_file(folder / "vell", script);
  fs::permissions(folder / "vell", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  nlohmann::json manifest = {{"version", 2},
                             {"plugins", {{"zam@morvale", {{{"installPath", folder.string()}, {"version", "9.9.9"}}}}}}};
  fs::create_directories(home.claude() / "plugins");
  write_file(home.claude() / "plugins" / "installed_plugins.json", manifest.dump());
}

// Under the wrapper, a poll that finds a newer install exits 2, prints a HANDOFF_DEFER line naming
// the perch on standard error, and creates no perch.
TEST(PollHandoff, UnderTheWrapperItDefers) {
  TempHome home;
  fake_newer_install(home, "#!/bin/sh\necho newer ran\nexit 0\n");
  auto r = run_vell(home, {"poll", "a1-psyche", "listen", "--psyche", "--pulse-interval", "30", "--once"},
                    with_env({{"VELL_UNDER_WRAPPER", "1"}}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HANDOFF_DEFER:a1-psyche\n");
  EXPECT_FALSE(fs::exists(home.perch("a1-psyche")));  // the perch is left as it was
}

// Without the wrapper the newer script is run with the poll's arguments in full form and
// VELL_HANDOFF_CHILD set to 1. The script's output and its exit code 7 become the poll's.
TEST(PollHandoff, OtherwiseItRelaunchesTheNewerExecutable) {
  TempHome home;
  fake_newer_install(home,
                     "#!/bin/sh\necho \"child:$*\"\necho \"marker:${VELL_HANDOFF_CHILD-unset}\"\nexit 7\n");
  auto r = run_vell(home, {"poll", "a1", "work-mode", "--live", "--once", "--session-id", "s1"});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out, "child:poll a1 listen --live --timeout 500 --session-id s1 --once\nmarker:1\n");
  // The parent never set the perch up, so its end touched nothing.
  EXPECT_FALSE(fs::exists(home.perch("a1")));
}

// With VELL_HANDOFF_CHILD set, the poll ignores the newer install, runs itself, prints a pulse
// line and exits 0.
TEST(PollHandoff, AReLaunchedPollNeverHandsOverAgain) {
  TempHome home;
  fake_newer_install(home, "#!/bin/sh\necho newer ran\nexit 0\n");
  auto r = run_vell(home, {"poll", "a1", "--pulse-interval", "1"}, with_env({{"VELL_HANDOFF_CHILD", "1"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
}

// An alarm stored 5 seconds in the past must fire as a TIMED PULSE message from a1 itself.
TEST(PollLiveSelf, ADueAlarmArrivesAsATimedPulseLine) {
  TempHome home;
  {
    ScopedHome scoped(home);
    auto store = vell::new_alarm::store_path("a1");
    ASSERT_TRUE(store);
    ASSERT_TRUE(vell::new_alarm::write_back(*store, {{vell::new_alarm::now_secs() - 5, "stand up"}}));
  }
  Child poll(home, {"poll", "a1", "listen", "--live"});
  auto line = poll.read_line(20s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("<EVENT type=\"msg\" from=\"a1\">TIMED PULSE (target=")) << *line;
  EXPECT_TRUE(line->ends_with("): stand up</EVENT>")) << *line;

  // An alarm added while the poll runs fires too.
  auto due = vell::new_alarm::format_local_rfc3339(vell::new_alarm::now_secs() + 2);
  auto added = run_vell(home, {"new-alarm", "a1", due, "second", "alarm"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  line = poll.read_line(20s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("): second alarm</EVENT>")) << *line;
  EXPECT_EQ(read_file(home.zam() / "pulses" / "a1.json"), "[]");
}

// The psyche and the Self both run. The signoff file is empty and the commune file holds text, and
// the two announcements may arrive in either order.
TEST(PollLiveSelf, DropFilesAreAnnouncedToThePsyche) {
  TempHome home;
  Child psyche(home, {"poll", "a1-psyche", "listen", "--psyche"});
  wait_registered(home, "a1-psyche");
  Child self(home, {"poll", "a1", "listen", "--live"});
  wait_registered(home, "a1");
  fs::create_directories(home.work() / ".claude");
  // Each file appears whole, as the Self writes it.
  for (const char* name : {"a1-signoff.md", "a1-commune.md"}) {
    write_file(home.work() / name, std::string(name).find("commune") != std::string::npos ? "notes" : "");
    fs::rename(home.work() / name, home.work() / ".claude" / name);
  }
  std::set<std::string> kinds;
  for (int i = 0; i < 2; ++i) {
    auto line = psyche.read_line(20s);
    ASSERT_TRUE(line);
    // The expected path is the canonical working folder written with forward slashes.
    std::string dir = common::vellery::to_forward_slash(fs::canonical(home.work())) + "/.claude/";
    if (line->find("kind=\"commune\"") != std::string::npos) {
      EXPECT_EQ(*line, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + dir + "a1-commune.md\" from=\"a1\"></EVENT>");
      kinds.insert("commune");
    } else {
      EXPECT_EQ(*line, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + dir + "a1-signoff.md\" from=\"a1\"></EVENT>");
      kinds.insert("signoff");
    }
  }
  EXPECT_EQ(kinds.size(), 2u);
  // A file that stays is not announced again at every pass.
  EXPECT_EQ(psyche.read_line(3s), std::nullopt);
  // The Self's own stream carries none of it.
  EXPECT_EQ(self.read_line(1s), std::nullopt);
}

}  // namespace

namespace {

TEST(PollOnce, FramesBehindTheFirstWaitForTheNextPoll) {
  // Three frames reach a --once poll's listener before it has written its
  // line: it writes one, and the ones still waiting when it lets go of its
  // listener are kept for the next poll instead of being lost.
  TempHome home;
  Child poll(home, {"poll", "solo", "--once"});
  std::string addr = wait_registered(home, "solo");
  for (const char* body : {"one", "two", "three"}) send_frame(addr, "peer", body);
  auto first = poll.read_line(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(poll.wait(10s), 0) << poll.err();

  // Two further --once polls each take one of the frames that waited; the set compares all three
  // lines in any order.
  std::set<std::string> seen{*first};
  for (int i = 0; i < 2; ++i) {
    auto next = run_vell(home, {"poll", "solo", "--once"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    seen.insert(next.out.substr(0, next.out.find('\n')));
  }
  EXPECT_EQ(seen, (std::set<std::string>{msg("peer", "one"), msg("peer", "two"), msg("peer", "three")}));
}

}  // namespace

namespace {

// The poll's standard output is closed before a frame arrives. The poll must exit 69 on its own,
// remove its registry row, and leave the undelivered message in the spool with its sender.
TEST(PollStream, AConsumerThatGoesAwayEndsThePollCleanlyAndLosesNothing) {
  TempHome home;
  Child poll(home, {"poll", "gone"});
  std::string addr = wait_registered(home, "gone");
  poll.close_stdout();
  send_frame(addr, "peer", "nobody reads this");
  auto code = poll.wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 69) << poll.err();  // not killed by SIGPIPE (141)
  EXPECT_EQ(address_of(home, "gone"), std::nullopt);
  auto rows = waiting(home, "gone");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "peer");
  EXPECT_EQ(rows[0].body, "nobody reads this");
}

}  // namespace

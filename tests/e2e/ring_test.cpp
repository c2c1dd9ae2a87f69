// ring as an agent runs it: the message goes out, the answer comes back to a
// reply perch of ring's own, and nothing is left behind.
#include <gtest/gtest.h>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/net.hpp"
#include "vell/poll.hpp"
#include "vell_test.hpp"

namespace {

using namespace vell_test;
using namespace std::chrono_literals;

// Connects with a two-second limit and writes one framed message. ASSERT macros in a void helper
// return only from the helper, so a failure marks the test failed but the caller keeps going.
void send_frame(const std::string& address, const std::string& from, const std::string& body) {
  auto s = platform::net::connect(address, 2000ms);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(common::protocol::write_message(*s, from, body));
}

// The text becomes ring's standard input, and wait_ms is passed as VELL_RING_TIMEOUT_MS. With
// "300", the no-answer cases end quickly; with "30000", a slow responder still has room to answer.
RunOptions ring_options(std::string text, std::string wait_ms) {
  RunOptions opts;
  opts.stdin_text = std::move(text);
  opts.env = {{"VELL_RING_TIMEOUT_MS", std::move(wait_ms)}};
  return opts;
}

// Only the perches the test made itself remain in vellery.
std::vector<std::string> perch_folders(const TempHome& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home.vellery()))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  // Sorting makes the result independent of directory iteration order, so it can be compared with
  // a fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Ring, GetsTheAnswerByFrameOrSpoolAndWithdrawsItsReplyPerch) {
  // Each pass gets a fresh TempHome. In one pass the answer arrives as a frame on the reply
  // perch's listener; in the other it is written to that perch's spool. Both passes must give the
  // same output and the same cleanup.
  for (bool by_frame : {true, false}) {
    SCOPED_TRACE(by_frame ? "frame" : "spool");
    TempHome home;
    Child responder(home, {"poll", "resp"});
    // resp is confirmed registered before ring starts, so its poll is in place when the question
    // is sent.
    wait_registered(home, "resp");
    Child ring(home, {"ring", "resp", "me"}, ring_options("what time is it?\n", "30000"));
    // Closing stdin ends the message text that ring reads.
    ring.close_stdin();

    auto asked = responder.read_line(20s);
    ASSERT_TRUE(asked);
    // The event's from attribute is ring's reply perch id, and that is where the answer must be
    // sent.
    auto reply_to = vell::poll::parse_event_from_attr(*asked);
    ASSERT_TRUE(reply_to);
    EXPECT_TRUE(reply_to->starts_with("me-ring")) << *reply_to;
    EXPECT_EQ(*asked, "<EVENT type=\"msg\" from=\"" + *reply_to + "\">what time is it?</EVENT>");

    if (by_frame) {
      // wait_registered returns the reply perch's address once ring's listener has registered it.
      send_frame(wait_registered(home, *reply_to), "resp", "noon");
    } else {
      // ScopedHome points this process's ZAM_HOME, HOME and CLAUDE_CONFIG_DIR at the temp home
      // while the spool is written.
      ScopedHome scoped(home);
      ASSERT_TRUE(common::spool::spool_message(*reply_to, "resp", "noon", home.vellery()));
    }
    EXPECT_EQ(ring.wait(20s), 0) << ring.err();
    EXPECT_EQ(ring.read_all(2s), "<EVENT type=\"msg\" from=\"resp\">noon</EVENT>\n");
    // Once ring exits, the reply perch has no registered address and no folder; only resp's folder
    // remains.
    EXPECT_FALSE(address_of(home, *reply_to));
    EXPECT_EQ(perch_folders(home), std::vector<std::string>{"resp"});
  }
}

// The sender "me" has its own poll running. A message addressed to "me" must reach that poll and
// must not count as ring's answer.
TEST(Ring, DoesNotTakeMessagesFromTheSendersOwnPoll) {
  TempHome home;
  Child mine(home, {"poll", "me"});
  std::string my_addr = wait_registered(home, "me");
  Child responder(home, {"poll", "resp"});
  wait_registered(home, "resp");
  Child ring(home, {"ring", "resp", "me"}, ring_options("ping", "30000"));
  ring.close_stdin();
  auto asked = responder.read_line(20s);
  ASSERT_TRUE(asked);
  auto reply_to = vell::poll::parse_event_from_attr(*asked);
  ASSERT_TRUE(reply_to);

  // Someone else's message to the sender goes to the sender's poll.
  send_frame(my_addr, "other", "unrelated");
  EXPECT_EQ(mine.read_line(10s), "<EVENT type=\"msg\" from=\"other\">unrelated</EVENT>");
  // ring still running shows the unrelated message did not end its wait.
  EXPECT_TRUE(ring.running());

  send_frame(wait_registered(home, *reply_to), "resp", "pong");
  EXPECT_EQ(ring.wait(20s), 0);
  EXPECT_EQ(ring.read_all(2s), "<EVENT type=\"msg\" from=\"resp\">pong</EVENT>\n");
  // After ring gets its answer, nothing more reaches the sender's poll within a second.
  EXPECT_EQ(mine.read_line(1s), std::nullopt);
}

// No listener exists for "nobody", so after 300 ms ring exits with 69 and prints the timeout on
// stderr.
TEST(Ring, TimesOutWithoutAnAnswer) {
  TempHome home;
  auto r = run_vell(home, {"ring", "nobody", "me"}, ring_options("hello?", "300"));
  EXPECT_EQ(r.exit_code, 69);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no answer from nobody within 300 ms"), std::string::npos) << r.err;
  // The message waits for the target; ring's reply perch is gone.
  EXPECT_EQ(perch_folders(home), std::vector<std::string>{"nobody"});
  ScopedHome scoped(home);
  // The question stays in nobody's spool, and its from_id is ring's reply perch id.
  auto rows = common::spool::peek_all("nobody", home.vellery());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "hello?");
  EXPECT_TRUE((*rows)[0].from_id.starts_with("me-ring"));
}

TEST(Ring, RefusesBadIdsAndEmptyMessages) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string text, err;
  } cases[] = {
      {{"ring", "../x"}, "hi", "invalid agent_id '../x'"},
      {{"ring", "ok", "bad/from"}, "hi", "invalid agent_id 'bad/from'"},
      {{"ring", "ok"}, "\n", "empty message"},
      {{"ring", "ok"}, "\xff\xfe", "not valid UTF-8"},
      {{"ring", std::string(65, 'a')}, "hi", "invalid agent_id"},
  };
  // Every case must exit 64 with its error text and print nothing on stdout. For example, 65 'a's
  // is one more than the 64-character limit.
  for (const auto& c : cases) {
    auto r = run_vell(home, c.args, ring_options(c.text, "300"));
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A refused run must not create a perch folder for the target.
  EXPECT_FALSE(fs::exists(home.vellery() / "ok"));
}

TEST(Ring, ASignalEndsTheWaitAndCleansUp) {
  TempHome home;
  Child ring(home, {"ring", "nobody"}, ring_options("hello?", "60000"));
  ring.close_stdin();
  // The target's perch folder appearing shows ring has sent its message and is now waiting.
  ASSERT_TRUE(eventually([&] { return fs::exists(home.vellery() / "nobody"); }));
  ring.signal(SIGTERM);
  // An exit code of 1, rather than 128+15 from decode_status for death by SIGTERM, shows ring
  // caught the signal and exited normally.
  EXPECT_EQ(ring.wait(10s), 1);
  EXPECT_EQ(perch_folders(home), std::vector<std::string>{"nobody"});
}

}  // namespace

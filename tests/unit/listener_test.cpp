/*
 * Exercises Listener, which binds a loopback socket under a perch id and registers its address and
 * this process's pid in the registry. blocking_until returns one framed message per call, and
 * release withdraws the row and marks this process's own record BUSY. Home gives each test a
 * temporary vellery. send_raw writes arbitrary bytes as a client, and send_frame writes one
 * protocol frame. Tests cover id validation, timeout clamping, bad input, wait bounds, moves,
 * disarming, and a forked child that rebinds the same id.
 */
#include "common/listener.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "common/vellery.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::listener;
using namespace std::chrono_literals;
using common::types::InfoJson;
using common::types::PerchState;
using platform::net::Clock;
using vell_test::eventually;
using vell_test::ScopedHome;
using vell_test::TempHome;

namespace {

// Members initialize in declaration order. home exists first, scoped redirects the environment to
// it, and only then is vellery computed from vellery_dir().
struct Home {
  TempHome home;
  ScopedHome scoped{home};
  fs::path vellery = common::vellery::vellery_dir();

  // Writes a perch record for id whose pid is `pid`.
  InfoJson write_record(std::string_view id, std::uint32_t pid) const {
    fs::create_directories(vellery / std::string(id));
    // The pid argument fills the record's pid field. The other fields are fixed so that whole
    // records can be compared after release.
    auto info = InfoJson::create(std::string(id), "listen", pid, "sess-1", PerchState::Live, 4242u, "/work/x");
    EXPECT_TRUE(common::types::write_info(*common::vellery::info_file(id), info).has_value());
    return info;
  }
  std::optional<InfoJson> record(std::string_view id) const {
    return common::types::read_info(*common::vellery::info_file(id));
  }
};

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Throws rather than asserting so that it can return the Listener by value. A throw fails the test
// with the bind error text.
Listener bind_ok(std::string_view id, std::chrono::milliseconds timeout = 500ms) {
  auto l = Listener::bind(id, timeout);
  if (!l) throw std::runtime_error(l.error());
  return std::move(*l);
}

// Opens a connection to the listener and writes raw bytes on it.
platform::net::Socket send_raw(const Listener& l, std::string_view bytes) {
  // The socket is returned open, so the peer sees no end of stream until the caller destroys it.
  auto s = platform::net::connect(l.address(), 2000ms);
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!bytes.empty()) {
    EXPECT_TRUE(platform::net::write_all(*s, bytes, Clock::now() + 2s).has_value());
  }
  return std::move(*s);
}

void send_frame(const Listener& l, std::string_view from, std::string_view body) {
  auto s = platform::net::connect(l.address(), 2000ms);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(common::protocol::write_message(*s, from, body).has_value());
}

// Encodes n as a 4-byte big-endian length, so be32(258) gives bytes 0, 0, 1, 2.
std::string be32(std::uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 255), char((n >> 8) & 255), char(n & 255)};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(Listener, BindRegistersItsAddressAndThisProcess) {
  Home h;
  auto l = bind_ok("alpha", 1234ms);
  EXPECT_TRUE(l.address().starts_with("127.0.0.1:")) << l.address();
  EXPECT_NE(l.address(), "127.0.0.1:0");
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), l.address());
  EXPECT_EQ(common::registry::lookup_pid("alpha", h.vellery), self_pid());
  EXPECT_EQ(l.accept_timeout_ms(), 1234u);
  EXPECT_FALSE(l.disarmed());
  // Binding creates no perch folder of its own.
  EXPECT_FALSE(fs::exists(h.vellery / "alpha"));
}

TEST(Listener, BindRefusesAnIdThatCannotNameAPerch) {
  Home h;
  // Each of these ids fails with the same message pattern and leaves no registry row behind.
  for (const char* id : {"", "..", "a/b", "a\\b", "a:b"}) {
    SCOPED_TRACE(id);
    auto l = Listener::bind(id, 500ms);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), "invalid perch id '" + std::string(id) + "'");
    EXPECT_EQ(common::registry::lookup_address(id, h.vellery), std::nullopt);
  }
}

TEST(Listener, AcceptTimeoutIsClampedToTheWaitRange) {
  Home h;
  // A negative timeout clamps to 0. The value of 5,000,000,000 ms exceeds the range of int, so it
  // clamps to 2147483647.
  EXPECT_EQ(bind_ok("a", -5ms).accept_timeout_ms(), 0u);
  EXPECT_EQ(bind_ok("b", std::chrono::milliseconds(5'000'000'000LL)).accept_timeout_ms(), 2147483647u);
}

TEST(Listener, ReturnsEachFramePayloadAsSent) {
  Home h;
  auto l = bind_ok("alpha");
  send_frame(l, "abcd", "hello\nworld");
  // A non-empty sender adds a "__REPLY_TO__:" line before the body, and every result ends in a
  // newline. An empty sender gives the body alone.
  EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "__REPLY_TO__:abcd\nhello\nworld\n");
  send_frame(l, "", "anon");
  EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "anon\n");
  // Two frames in the backlog are taken one per call, in order.
  send_frame(l, "x", "one");
  send_frame(l, "y", "two");
  EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "__REPLY_TO__:x\none\n");
  EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "__REPLY_TO__:y\ntwo\n");
}

TEST(Listener, ABadConnectionGivesNothingAndTheNextCallWorks) {
  Home h;
  auto l = bind_ok("alpha");
  // Each bad connection costs only one call, which returns nullopt; the listener stays usable for
  // the next frame.
  const std::string bad[] = {
      be32(common::protocol::MAX_MESSAGE_BYTES + 1),  // refused before any payload
      be32(10) + "short",                             // closed part-way
      std::string("\0\0", 2),                         // closed inside the length
      be32(2) + "\xC3\x28",                           // not UTF-8
  };
  for (const auto& bytes : bad) {
    SCOPED_TRACE(bytes.size());
    {
      // The inner scope closes the client before reading, so the listener sees the end of stream
      // rather than waiting for more bytes.
      auto s = send_raw(l, bytes);
    }  // closed here
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), std::nullopt);
    send_frame(l, "", "after");
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "after\n");
  }
}

TEST(Listener, WaitSliceEndsAtTheDeadlineOrTheTimeoutWhicheverIsFirst) {
  // Loose bounds: each case only has to tell the two limits apart, by a
  // wide margin, on a loaded machine.
  Home h;
  struct Case {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds deadline_in;
    double at_least_ms, below_ms;
  } cases[] = {
      {5000ms, 100ms, 80, 2500},   // the deadline ends the slice
      {150ms, 60000ms, 130, 5000}, // the time-out ends the slice
      {5000ms, -50ms, 0, 1000},    // a deadline passed: just look
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline_in.count());
    auto l = bind_ok("alpha", c.timeout);
    auto start = Clock::now();
    // No client connects, so the call waits for whichever comes first, the timeout or the
    // deadline, and returns nullopt. In the first case the 100 ms deadline ends it, and at least
    // 80 ms are measured.
    EXPECT_EQ(l.blocking_until(start + c.deadline_in), std::nullopt);
    double took = ms_since(start);
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
  }
}

TEST(Listener, AWaitingConnectionIsReadEvenPastTheDeadline) {
  Home h;
  auto l = bind_ok("alpha");
  send_frame(l, "s", "late");
  // Waits until the connection is pending, so the already-passed deadline below still finds it
  // ready.
  ASSERT_TRUE(eventually([&] { return poll_readable(l.socket(), 0); }));
  EXPECT_EQ(l.blocking_until(Clock::now() - 50ms), "__REPLY_TO__:s\nlate\n");
  // The single pending connection has been consumed, so nothing remains ready.
  EXPECT_FALSE(poll_readable(l.socket(), 0));
  EXPECT_FALSE(poll_readable(l.socket(), -1));  // a negative wait only looks
}

TEST(Listener, AStalledPeerCannotHoldTheCallerPastItsBound) {
  Home h;
  auto l = bind_ok("alpha");
  // A length and part of the payload, then silence with the connection open.
  auto stalled = send_raw(l, be32(100) + "only a part");
  auto start = Clock::now();
  // Once a frame has started, reading gets at least kMinReadTime even though the deadline is
  // sooner. The call therefore takes about that floor, not 100 ms, and ends with nullopt.
  EXPECT_EQ(l.blocking_until(start + 100ms), std::nullopt);
  double took = ms_since(start);
  EXPECT_GE(took, 0.9 * kMinReadTime.count());  // the floor, not the 100 ms
  EXPECT_LT(took, 15000);
  // The stalled connection is given up, and a new frame comes through while `stalled` is still
  // open.
  send_frame(l, "", "next");
  EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "next\n");
}

TEST(Listener, ReleaseWithdrawsTheRowAndMarksItsOwnRecordBusy) {
  Home h;
  auto info = h.write_record("alpha", self_pid());
  { auto l = bind_ok("alpha"); }
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), std::nullopt);
  auto after = h.record("alpha");
  ASSERT_TRUE(after.has_value());
  // Release changes only the pid, to "BUSY"; every other field stays as written.
  info.pid = std::string("BUSY");
  EXPECT_EQ(*after, info);

  // Without a readable record only the row goes, and no record appears.
  { auto l = bind_ok("beta"); }
  EXPECT_EQ(common::registry::lookup_address("beta", h.vellery), std::nullopt);
  EXPECT_FALSE(fs::exists(h.vellery / "beta" / "info.json"));
}

TEST(Listener, ReleaseLeavesARecordOfAnotherProcessAlone) {
  Home h;
  // This record names a pid other than ours, so release leaves it unchanged even though the
  // registry row still goes.
  auto info = h.write_record("alpha", 4000000000u);
  { auto l = bind_ok("alpha"); }
  EXPECT_EQ(h.record("alpha"), info);
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), std::nullopt);
}

TEST(Listener, DisarmedReleaseOnlyClosesTheSocket) {
  Home h;
  auto info = h.write_record("alpha", self_pid());
  std::string address;
  {
    auto l = bind_ok("alpha");
    address = l.address();
    // After disarm, destruction only closes the socket. The row and record survive, but connecting
    // to the old address fails.
    l.disarm();
  }
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), address);
  EXPECT_EQ(h.record("alpha"), info);
  EXPECT_FALSE(platform::net::connect(address, 2000ms).has_value());
}

TEST(Listener, AMovedListenerIsReleasedOnce) {
  Home h;
  auto a = bind_ok("alpha");
  std::string address = a.address();
  // The move transfers the bound socket and row to b. The moved-from a must not withdraw the row,
  // and b still receives frames.
  Listener b = std::move(a);
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), address);
  send_frame(b, "", "moved");
  EXPECT_EQ(b.blocking_until(Clock::now() + 5s), "moved\n");
}

TEST(Listener, ASecondBindUnderTheSameIdTakesTheRow) {
  Home h;
  auto first = bind_ok("alpha");
  // The second bind replaces the first listener's row with its own address.
  auto second = bind_ok("alpha");
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), second.address());
}

TEST(Listener, AnOlderPollsReleaseSparesTheNewerPollsRowAndRecord) {
  // The older listener lives in this process; the newer one, for the same
  // perch, in a child that also writes the record as a starting poll does.
  Home h;
  h.write_record("alpha", self_pid());
  auto older = std::make_optional(bind_ok("alpha"));

  // The child reports its bind result on ready. The parent closing go's write end lets the child's
  // read return 0, so the child exits.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    bool ok = false;
    try {
      older->disarm();  // the child's copy of the parent's listener is not its own
      older.reset();
      // The child rewrites the record with its own pid before binding, as a starting poll does, so
      // both the row and the record become the child's.
      h.write_record("alpha", self_pid());
      auto newer = Listener::bind("alpha", 500ms);
      ok = newer.has_value();
      char c = ok ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      // Blocks until the parent closes go[1]; read returns 0 at end of stream.
      while (::read(go[0], &c, 1) > 0) {
      }
    } catch (...) {
    }
    // stderr is flushed first because _exit skips the exit-time cleanup of the forked copy of the
    // test process.
    std::fflush(stderr);
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto child_pid = static_cast<std::uint32_t>(child);

  // The older listener's release runs in the parent. The row and record now name the child, so
  // both must survive.
  older.reset();
  EXPECT_EQ(common::registry::lookup_pid("alpha", h.vellery), child_pid);
  auto rec = h.record("alpha");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->pid, common::types::PidValue(child_pid));

  // The newer poll's own release then withdraws its row and marks it busy.
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's exit ran its listener's release, which removed the row and set its record to BUSY.
  EXPECT_EQ(common::registry::lookup_address("alpha", h.vellery), std::nullopt);
  rec = h.record("alpha");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->pid, common::types::PidValue(std::string("BUSY")));
  ::close(ready[0]);
}

TEST(MarkInfoBusy, RewritesOnlyAReadableRecord) {
  Home h;
  auto info = h.write_record("alpha", 77);
  auto path = *common::vellery::info_file("alpha");
  mark_info_busy(path);
  info.pid = std::string("BUSY");
  EXPECT_EQ(h.record("alpha"), info);

  // An empty file, non-JSON text and JSON missing required fields all count as unreadable, and
  // each is left byte for byte.
  const std::string unreadable[] = {"", "{not json", R"({"vell_id":"x"})"};
  for (const auto& text : unreadable) {
    vell_test::write_file(path, text);
    mark_info_busy(path);
    EXPECT_EQ(vell_test::read_file(path), text);
  }
  fs::remove(path);
  // With the file removed, marking creates nothing.
  mark_info_busy(path);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace

#include "vell/send.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/listener.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vellery.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace vell::send;
using namespace std::chrono_literals;
using common::listener::Listener;
using common::types::InfoJson;
using common::types::PerchState;
using platform::net::Clock;
using vell_test::ScopedHome;
using vell_test::TempHome;

namespace {

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// An address on which nobody listens any more.
std::string closed_address() {
  auto s = platform::net::listen_loopback();
  EXPECT_TRUE(s.has_value());
  return *platform::net::local_address(*s);
}

struct Row {
  std::string from_id, body;
  std::int64_t ttl_seconds = -1, deferred = -1, delivered = -1;
  bool operator==(const Row&) const = default;
};

struct Home {
  TempHome home;
  ScopedHome scoped{home};

  fs::path vellery() const { return home.vellery(); }

  // A registry row as any process could have written it.
  void put_row(std::string_view id, std::string_view address, std::uint32_t pid) const {
    auto db = common::registry::open_registry(common::vellery::vellery_dir());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')", id,
                            address, static_cast<std::int64_t>(pid))
                    .has_value());
  }
  std::optional<std::string> row_address(std::string_view id) const {
    return common::registry::lookup_address(id, vellery());
  }

  bool has_spool(std::string_view id) const { return fs::exists(vellery() / std::string(id) / "spool.db"); }
  bool has_marker(std::string_view id) const { return fs::exists(vellery() / std::string(id) / ".has-messages"); }

  // Every row of the perch's spool, read straight from the table.
  std::vector<Row> rows(std::string_view id) const {
    std::vector<Row> out;
    auto db = common::sqlite::Database::open(vellery() / std::string(id) / "spool.db");
    if (!db) return out;
    auto st = db->prepare("SELECT from_id, body, ttl_seconds, deferred, delivered FROM messages ORDER BY id");
    if (!st) return out;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      out.push_back({*st->column_text(0), *st->column_text(1), st->column_int64(2), st->column_int64(3),
                     st->column_int64(4)});
    }
    return out;
  }
};

Row spooled(std::string from, std::string body) { return {std::move(from), std::move(body), 0, 0, 0}; }

TEST(Deliver, AnOpenListenerGetsOneFrameAndNothingIsSpooled) {
  Home h;
  auto l = Listener::bind("bob", 500ms);
  ASSERT_TRUE(l.has_value()) << l.error();

  deliver_body("bob", "alice", "hello\nthere");
  EXPECT_EQ(l->blocking_until(Clock::now() + 5s), "__REPLY_TO__:alice\nhello\nthere\n");
  deliver_body_anonymous("bob", "quiet");
  EXPECT_EQ(l->blocking_until(Clock::now() + 5s), "quiet\n");

  EXPECT_EQ(l->blocking_until(Clock::now() + 200ms), std::nullopt);  // exactly one frame each
  EXPECT_FALSE(h.has_spool("bob"));
  EXPECT_FALSE(h.has_marker("bob"));
  EXPECT_EQ(h.row_address("bob"), l->address());
}

TEST(Deliver, EveryRoadWithoutAFrameEndsInTheSpool) {
  enum class RowAfter { None, Kept };
  struct Case {
    const char* name;
    std::optional<std::string> address;  // the target's registry row, if any
    bool live_process;
    RowAfter row_after;
  };
  const Case cases[] = {
      {"no row", std::nullopt, false, RowAfter::None},
      {"closed port, process gone", closed_address(), false, RowAfter::None},
      {"closed port, process alive", closed_address(), true, RowAfter::Kept},
      {"address not parsable", "not an address", false, RowAfter::Kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    if (c.address) h.put_row("bob", *c.address, c.live_process ? self_pid() : dead_pid());

    deliver_body("bob", "alice", "hi");
    deliver_body_anonymous("bob", "anon");

    EXPECT_EQ(h.rows("bob"), (std::vector<Row>{spooled("alice", "hi"), spooled("", "anon")}));
    EXPECT_TRUE(h.has_marker("bob"));
    EXPECT_EQ(h.row_address("bob"), c.row_after == RowAfter::Kept ? c.address : std::nullopt);
  }
}

TEST(Deliver, ARowNewerThanTheFailedConnectIsKept) {
  // The row is deleted only together with the pid that was looked up: a
  // row whose pid is alive is never removed, whatever address it names.
  Home h;
  std::string addr = closed_address();
  h.put_row("bob", addr, dead_pid());
  deliver_body("bob", "a", "one");
  EXPECT_EQ(h.row_address("bob"), std::nullopt);
  h.put_row("bob", addr, self_pid());
  deliver_body("bob", "a", "two");
  EXPECT_EQ(h.row_address("bob"), addr);
  EXPECT_EQ(h.rows("bob").size(), 2u);
}

TEST(Deliver, ATargetThatCannotNameAFolderTouchesNothing) {
  Home h;
  // A real listener, and registry rows under every bad id pointing at it:
  // a frame would show on the listener.
  auto l = Listener::bind("real", 500ms);
  ASSERT_TRUE(l.has_value());
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", "a:b", "../real", "/tmp/x"};
  for (const auto& id : bad) h.put_row(id, l->address(), self_pid());

  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    deliver_body(id, "alice", "x");
    auto r = try_deliver(id, "alice", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid perch id '" + id + "'");
    EXPECT_EQ(h.row_address(id), l->address());
  }
  EXPECT_EQ(l->blocking_until(Clock::now() + 200ms), std::nullopt);
  for (const auto& e : fs::directory_iterator(h.home.zam())) EXPECT_EQ(e.path(), h.vellery());
  for (const auto& e : fs::recursive_directory_iterator(h.vellery())) {
    EXPECT_TRUE(e.path().filename().string().starts_with(".registry")) << e.path();
  }
}

TEST(Deliver, FramesWaitingWhenTheListenerIsReleasedAreKeptInTheSpool) {
  // The frames are written into the backlog, so their senders count them as
  // delivered; the release saves them to the spool instead of dropping them.
  Home h;
  {
    auto l = Listener::bind("bob", 500ms);
    ASSERT_TRUE(l.has_value());
    deliver_body("bob", "alice", "in flight");
    deliver_body_anonymous("bob", "two\nlines");
    ASSERT_TRUE(vell_test::eventually([&] { return common::listener::poll_readable(l->socket(), 0); }));
  }
  EXPECT_EQ(h.row_address("bob"), std::nullopt);
  // With the row gone, the next message waits in the spool, after them.
  deliver_body("bob", "alice", "later");
  EXPECT_EQ(h.rows("bob"),
            (std::vector<Row>{spooled("alice", "in flight"), spooled("", "two\nlines"), spooled("alice", "later")}));
}

TEST(Deliver, AFrameTooLargeForTheListenerGoesToTheSpool) {
  Home h;
  auto l = Listener::bind("bob", 500ms);
  ASSERT_TRUE(l.has_value());
  const std::uint32_t max = common::protocol::MAX_MESSAGE_BYTES;

  // The largest payload a listener takes ("s" header: 13 + 1 + 1 bytes, the
  // final line feed 1) still travels as a frame; read on another thread, as
  // it does not fit the socket's buffers.
  std::string fits(max - 16, 'x');
  std::optional<std::string> got;
  std::thread reader([&] { got = l->blocking_until(Clock::now() + 20s); });
  deliver_body("bob", "s", fits);
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), max);
  EXPECT_FALSE(h.has_spool("bob"));

  // One byte more is kept in the spool instead of being lost.
  std::string big(max - 15, 'y');
  ASSERT_TRUE(try_deliver("bob", "s", big).has_value());
  EXPECT_EQ(l->blocking_until(Clock::now() + 200ms), std::nullopt);
  auto rows = h.rows("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, big);
}

TEST(Deliver, TryDeliverReportsASpoolThatCannotTakeTheMessage) {
  Home h;
  fs::create_directories(h.vellery() / "bob" / "spool.db");  // a folder where the database belongs
  auto r = try_deliver("bob", "alice", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  deliver_body("bob", "alice", "x");  // silent
  EXPECT_FALSE(h.has_marker("bob"));
}

TEST(TargetOnline, FollowsReadyThenPidThenParent) {
  std::uint32_t gone = dead_pid();
  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> info;  // info.json text
    bool expected;
  };
  auto record = [](std::string pid, std::optional<std::uint32_t> parent) {
    std::string s = R"({"vell_id":"p","started":"x","mode":"listen","pid":)" + pid +
                    R"(,"session_id":"","state":"listener")";
    if (parent) s += R"(,"parent_pid":)" + std::to_string(*parent);
    return s + "}";
  };
  const std::string live = std::to_string(self_pid()), dead = std::to_string(gone);
  const Case cases[] = {
      {"no ready file, live pid", false, record(live, std::nullopt), false},
      {"ready, BUSY", true, record("\"BUSY\"", std::nullopt), true},
      {"ready, live pid", true, record(live, std::nullopt), true},
      {"ready, dead pid, live parent", true, record(dead, self_pid()), true},
      {"ready, dead pid, dead parent", true, record(dead, gone), false},
      {"ready, dead pid, no parent", true, record(dead, std::nullopt), false},
      {"ready, no record", true, std::nullopt, true},
      {"ready, unreadable record", true, std::string("{"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    fs::path dir = h.vellery() / "p";
    fs::create_directories(dir);
    if (c.ready) vell_test::write_file(dir / "ready", "");
    if (c.info) vell_test::write_file(dir / "info.json", *c.info);
    EXPECT_EQ(target_online("p"), c.expected);
  }
  Home h;
  EXPECT_FALSE(target_online(".."));
  EXPECT_FALSE(target_online("a/b"));
}

TEST(PerchExists, IsTheRecordFileExisting) {
  Home h;
  fs::path dir = h.vellery() / "p";
  fs::create_directories(dir);
  EXPECT_FALSE(perch_exists("p"));
  vell_test::write_file(dir / "ready", "");
  EXPECT_FALSE(perch_exists("p"));  // ready alone is no perch
  vell_test::write_file(dir / "info.json", "not a record");
  EXPECT_TRUE(perch_exists("p"));
  EXPECT_FALSE(perch_exists(".."));
  EXPECT_FALSE(perch_exists("nobody"));
}

}  // namespace

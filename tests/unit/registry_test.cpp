/*
 * Tests the agent registry against a database kept in a temporary folder. Concurrency is checked
 * by forking children that all start when a pipe closes and that report through their exit status;
 * the parent then checks every row they left behind. The other tests cover removal by the owning
 * pid only, the stored columns, the schema and WAL mode of a freshly created file, and how bad pid
 * values, missing folders and a file that is not a database are treated.
 */
#include "common/registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::registry;
using vell_test::TempDir;

namespace {

// Runs body in a forked child that first waits until the parent closes the
// start pipe, so that all children begin together; the child exits 0 when
// body returns true.
pid_t fork_child(const int (&start)[2], const std::function<bool()>& body) {
  // fork returns 0 in the child; the parent gets the child's pid and returns at once, so only the
  // child runs body.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(start[1]);
  // The child closes its own write end, so read blocks until the parent closes start[1] and then
  // sees end of file; every child is released at that same moment.
  char c;
  while (::read(start[0], &c, 1) > 0) {
  }
  bool ok = false;
  // An exception from body counts as failure, and _exit keeps the child from running on into the
  // rest of the test program.
  try {
    ok = body();
  } catch (...) {
  }
  // _exit does not flush stdio buffers, so the diagnostics printed by body are flushed first.
  std::fflush(stderr);
  ::_exit(ok ? 0 : 1);
}

// Gives the exit code, 128 plus the signal number for a killed child (137 for SIGKILL, 9), or -1
// if waitpid fails; anything but 0 fails the callers' checks.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Returns -1 when the registry cannot be opened or queried, which no real count can equal.
std::int64_t count_rows(const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return -1;
  auto row = db->query_row("SELECT count(*) FROM agents");
  return row && *row ? (*row)->column_int64(0) : -1;
}

TEST(Registry, ManyProcessesAtOnceLoseNothing) {
  // The registry file does not exist yet: the children also race to create
  // it and switch it to WAL.
  TempDir t;
  constexpr int kChildren = 8;
  constexpr int kRounds = 40;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < kChildren; ++k) {
    // In each round a child registers its own id, overwrites the common "shared" row, reads its
    // own row back, reads a neighbour's id only to add contention, and removes its id in even
    // rounds.
    children.push_back(fork_child(start, [&, k] {
      const std::uint32_t me = self_pid();
      for (int i = 0; i < kRounds; ++i) {
        std::string id = "c" + std::to_string(k) + "-" + std::to_string(i);
        std::string addr = "127.0.0.1:" + std::to_string(10000 + k * 100 + i);
        if (auto r = register_agent(id, addr, t.path()); !r) {
          std::fprintf(stderr, "register %s: %s\n", id.c_str(), r.error().c_str());
          return false;
        }
        if (auto r = register_agent("shared", addr, t.path()); !r) {
          std::fprintf(stderr, "register shared: %s\n", r.error().c_str());
          return false;
        }
        // The pid read back must be the child's own, so register_agent records the calling
        // process.
        if (lookup_address(id, t.path()) != addr || lookup_pid(id, t.path()) != me) {
          std::fprintf(stderr, "lookup %s did not see its own row\n", id.c_str());
          return false;
        }
        (void)lookup_address("c" + std::to_string((k + 1) % kChildren) + "-" + std::to_string(i), t.path());
        if (i % 2 == 0) {
          if (auto r = unregister(id, me, t.path()); !r) {
            std::fprintf(stderr, "unregister %s: %s\n", id.c_str(), r.error().c_str());
            return false;
          }
          if (lookup_address(id, t.path())) {
            std::fprintf(stderr, "%s still there after removal\n", id.c_str());
            return false;
          }
        }
      }
      return true;
    }));
  }
  ::close(start[0]);
  ::close(start[1]);
  // The children are reaped only after the pipe is closed, so none is still waiting at that point.
  for (pid_t c : children) EXPECT_EQ(wait_exit(c), 0);

  // Odd rounds survive and must name child k's pid, which is the value fork returned to the parent
  // in children[k].
  for (int k = 0; k < kChildren; ++k) {
    for (int i = 0; i < kRounds; ++i) {
      std::string id = "c" + std::to_string(k) + "-" + std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_FALSE(lookup_address(id, t.path())) << id;
      } else {
        EXPECT_EQ(lookup_address(id, t.path()), "127.0.0.1:" + std::to_string(10000 + k * 100 + i)) << id;
        EXPECT_EQ(lookup_pid(id, t.path()), static_cast<std::uint32_t>(children[k])) << id;
      }
    }
  }
  auto shared = lookup_pid("shared", t.path());
  ASSERT_TRUE(shared);
  EXPECT_NE(std::find(children.begin(), children.end(), static_cast<pid_t>(*shared)), children.end());
  // 8 children times 40 rounds, half removed, leaves 160 ids, plus the single "shared" row: 161.
  EXPECT_EQ(count_rows(t.path()), kChildren * kRounds / 2 + 1);
}

// A row is registered by a child, then taken over by this process under the same id.
TEST(Registry, OnlyTheOwnerRemovesARow) {
  TempDir t;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  pid_t first = fork_child(start, [&] { return register_agent("dup", "127.0.0.1:1111", t.path()).has_value(); });
  ::close(start[0]);
  ::close(start[1]);
  ASSERT_EQ(wait_exit(first), 0);
  EXPECT_EQ(lookup_pid("dup", t.path()), static_cast<std::uint32_t>(first));

  // A newer listener takes the id over; the old owner's late removal misses.
  ASSERT_TRUE(register_agent("dup", "127.0.0.1:2222", t.path()));
  // Registering an existing id replaces its row instead of adding a second one.
  EXPECT_EQ(count_rows(t.path()), 1);
  // Removal with the old owner's pid reports success but leaves the newer row in place.
  ASSERT_TRUE(unregister("dup", static_cast<std::uint32_t>(first), t.path()));
  EXPECT_EQ(lookup_address("dup", t.path()), "127.0.0.1:2222");
  EXPECT_EQ(lookup_pid("dup", t.path()), self_pid());

  ASSERT_TRUE(unregister("dup", self_pid(), t.path()));
  EXPECT_FALSE(lookup_address("dup", t.path()));
  // Removing what is not there is success.
  EXPECT_TRUE(unregister("dup", self_pid(), t.path()));
  EXPECT_TRUE(unregister("never", 1, t.path()));
}

// The test runs with TZ set to UTC and checks only that the started text ends with " PT".
TEST(Registry, RowHoldsAddressPidAndStamp) {
  TempDir t;
  vell_test::ScopedEnv tz("TZ", "UTC");
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:40001", t.path()));
  auto db = open_registry(t.path());
  ASSERT_TRUE(db);
  auto row = db->query_row("SELECT address, pid, started FROM agents WHERE id = ?1", "alpha");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->column_text(0), "127.0.0.1:40001");
  EXPECT_EQ((*row)->column_int64(1), ::getpid());
  EXPECT_TRUE((*row)->column_text(2)->ends_with(" PT"));
}

TEST(Registry, FreshLookupCreatesTheTableAsDeclared) {
  TempDir t;
  // Even a lookup creates the .registry file when it is missing.
  EXPECT_FALSE(lookup_address("alpha", t.path()));
  ASSERT_TRUE(fs::exists(t.path() / ".registry"));
  auto db = open_registry(t.path());
  ASSERT_TRUE(db);
  auto schema = db->query_row("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'");
  ASSERT_TRUE(schema && *schema);
  // The stored CREATE text is compared exactly, whitespace included, so any change to the
  // statement's layout fails here.
  EXPECT_EQ((*schema)->column_text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  auto tables = db->query_row("SELECT count(*) FROM sqlite_master");
  EXPECT_EQ((*tables)->column_int64(0), 2);  // the table and its primary-key index
  auto mode = db->query_row("PRAGMA journal_mode");
  EXPECT_EQ((*mode)->column_text(0), "wal");
  EXPECT_EQ(count_rows(t.path()), 0);
}

TEST(Registry, BadStoredValuesAndUnusableFoldersReadAsAbsent) {
  TempDir t;
  {
    auto db = open_registry(t.path());
    ASSERT_TRUE(db);
    // Rows are inserted directly, so the pid column can hold values register_agent would never
    // write.
    const char* rows[] = {
        "('neg', '127.0.0.1:1', -1, 's')",
        "('big', '127.0.0.1:1', 4294967296, 's')",
        "('text', '127.0.0.1:1', 'abc', 's')",
        "('real', '127.0.0.1:1', 1.5, 's')",
        "('blob', X'3132', 7, 's')",
        "('max', '127.0.0.1:1', 4294967295, 's')",
    };
    for (const char* r : rows)
      ASSERT_TRUE(db->exec(std::string("INSERT INTO agents (id, address, pid, started) VALUES ") + r));
  }
  // A negative pid, one above 32 bits, a text and a real value all read as no pid at all.
  for (const char* id : {"neg", "big", "text", "real"}) EXPECT_FALSE(lookup_pid(id, t.path())) << id;
  // 4294967295, the largest 32-bit unsigned value, is still accepted.
  EXPECT_EQ(lookup_pid("max", t.path()), 4294967295u);
  // A blob address hides the address while the pid of the same row still reads normally.
  EXPECT_EQ(lookup_pid("blob", t.path()), 7u);
  EXPECT_FALSE(lookup_address("blob", t.path()));
  EXPECT_FALSE(lookup_pid("unknown", t.path()));

  // A folder that does not exist is never created: lookups give nothing and writes fail.
  fs::path missing = t.path() / "no" / "such";
  EXPECT_FALSE(lookup_address("neg", missing));
  EXPECT_FALSE(lookup_pid("neg", missing));
  EXPECT_FALSE(register_agent("a", "127.0.0.1:1", missing));
  EXPECT_FALSE(unregister("a", 1, missing));
  fs::create_directories(t.path() / "junk");
  // A file of 4096 'x' bytes in place of the registry is no SQLite database, so both writing and
  // reading fail.
  vell_test::write_file(t.path() / "junk" / ".registry", std::string(4096, 'x'));
  EXPECT_FALSE(register_agent("a", "127.0.0.1:1", t.path() / "junk"));
  EXPECT_FALSE(lookup_address("a", t.path() / "junk"));
}

}  // namespace

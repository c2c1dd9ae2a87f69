/*
 * Exercises the per-perch message spool through its public calls, each test in a fresh data home,
 * reading the SQLite file directly to check what the calls left behind. Messages go in with
 * spool_message or spool_message_deferred. They come out through the drains, which return texts
 * with a sender header and mark rows delivered instead of deleting them, or through peek_all
 * followed by mark_delivered. The tests pin down deferral, migration of an older table, TTL
 * expiry, unreadable rows, all-or-nothing marking and WAL size. With forked processes, they also
 * check that concurrent drainers hand out each row once.
 */
#include "common/spool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/sqlite.hpp"
#include "common/vellery.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::spool;
using common::sqlite::Database;
using vell_test::ScopedHome;
using vell_test::TempDir;
using vell_test::TempHome;

namespace {

// A data home for the test, with the spools in its vellery folder as the
// producers keep them.
struct SpoolHome {
  // Member order matters: base is initialised after scoped, so vellery_dir() is read only once
  // scoped has been built from home.
  TempHome home;
  ScopedHome scoped{home};
  fs::path base = common::vellery::vellery_dir();

  // The path where the spool keeps a perch's database, base/id/spool.db;
  // MarkerGoesToTheDataHomePerchFolder checks the same layout under another base.
  fs::path db_path(std::string_view id) const { return base / std::string(id) / "spool.db"; }

  // Opens a separate connection that bypasses the spool code, so tests can inspect or tamper with
  // rows; EXPECT is used because ASSERT cannot appear in a function that returns a value.
  Database raw(std::string_view id) const {
    auto db = Database::open(db_path(id));
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  // A failing ASSERT here returns only from exec, so the calling test keeps running and reports
  // the error text.
  void exec(std::string_view id, std::string_view sql) const {
    auto db = raw(id);
    auto r = db.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // (delivered, deferred) of every row in id order.
  std::vector<std::pair<int, int>> flags(std::string_view id) const {
    auto db = raw(id);
    auto st = db.prepare("SELECT delivered, deferred FROM messages ORDER BY id");
    std::vector<std::pair<int, int>> out;
    while (*st->step()) out.emplace_back(st->column_int64(0), st->column_int64(1));
    return out;
  }
};

// Unwraps a result, recording its error as a non-fatal failure; void results go to the plain
// overload below, since a non-template exact match beats the template.
template <class T>
T ok(std::expected<T, std::string> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void ok(std::expected<void, std::string> r) { EXPECT_TRUE(r.has_value()) << r.error(); }

using Texts = std::vector<std::string>;

// Each non-empty sender, a single space included, puts __REPLY_TO__:sender and a newline before
// the body, while an empty sender leaves the body bare even when the body is empty too; sender " "
// with body "blank sender" drains as "__REPLY_TO__: \nblank sender".
TEST(Spool, DrainedTextCarriesTheSenderHeader) {
  struct Case {
    const char* from;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"", "hello", "hello"},
      {"alice", "hello", "__REPLY_TO__:alice\nhello"},
      {"alice", "ends with newline\n", "__REPLY_TO__:alice\nends with newline\n"},
      {"bob", "two\nlines", "__REPLY_TO__:bob\ntwo\nlines"},
      {"", "", ""},
      {" ", "blank sender", "__REPLY_TO__: \nblank sender"},
  };
  SpoolHome h;
  for (const auto& c : cases) ok(spool_message("p1", c.from, c.body, h.base));
  Texts want;
  for (const auto& c : cases) want.push_back(c.text);
  EXPECT_EQ(ok(drain_all("p1", h.base)), want);
  // A second drain finds nothing, since the first marked every row.
  EXPECT_EQ(ok(drain_all("p1", h.base)), Texts{});
  // Drained rows stay in the table, marked.
  EXPECT_EQ(h.flags("p1").size(), std::size(cases));
  for (auto [delivered, deferred] : h.flags("p1")) EXPECT_EQ(delivered, 1);
}

// Deferred rows count as pending, but only drain_all and drain_one hand them out;
// drain_non_deferred and pending_count_non_deferred pass over them.
TEST(Spool, DeferredRowsAreSkippedAndCountedApart) {
  SpoolHome h;
  ok(spool_message_deferred("p1", "s", "deferred one", h.base));
  ok(spool_message("p1", "s", "normal", h.base));
  ok(spool_message_deferred("p1", "s", "deferred two", h.base));
  // Pairs are (delivered, deferred): the deferred calls set deferred to 1 and the plain call
  // leaves it 0.
  EXPECT_EQ(h.flags("p1"), (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}, {0, 1}}));
  EXPECT_EQ(ok(pending_count("p1", h.base)), 3);
  EXPECT_EQ(ok(pending_count_non_deferred("p1", h.base)), 1);

  // Only the middle row is taken, and draining again finds nothing even though two deferred rows
  // still wait.
  EXPECT_EQ(ok(drain_non_deferred("p1", h.base)), Texts{"__REPLY_TO__:s\nnormal"});
  EXPECT_EQ(ok(drain_non_deferred("p1", h.base)), Texts{});
  EXPECT_EQ(ok(pending_count("p1", h.base)), 2);
  EXPECT_EQ(ok(pending_count_non_deferred("p1", h.base)), 0);
  auto left = ok(peek_all("p1", h.base));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].body, "deferred one");

  // The hook path's drain takes deferred rows too, in id order.
  EXPECT_EQ(ok(drain_all("p1", h.base)), (Texts{"__REPLY_TO__:s\ndeferred one", "__REPLY_TO__:s\ndeferred two"}));
  EXPECT_EQ(ok(pending_count("p1", h.base)), 0);
}

// drain_one ignores deferral and takes the waiting row with the lowest id, or gives nullopt when
// none waits. Row 1 here is deferred with an empty sender, so it comes out first without a header
// and keeps its deferred flag after delivery, giving (1, 1).
TEST(Spool, DrainOneTakesTheLowestWaitingRow) {
  SpoolHome h;
  EXPECT_EQ(ok(drain_one("p1", h.base)), std::nullopt);
  ok(spool_message_deferred("p1", "", "first", h.base));
  ok(spool_message("p1", "x", "second", h.base));
  EXPECT_EQ(ok(drain_one("p1", h.base)), std::optional<std::string>("first"));
  EXPECT_EQ(h.flags("p1"), (std::vector<std::pair<int, int>>{{1, 1}, {0, 0}}));
  EXPECT_EQ(ok(drain_one("p1", h.base)), std::optional<std::string>("__REPLY_TO__:x\nsecond"));
  EXPECT_EQ(ok(drain_one("p1", h.base)), std::nullopt);
}

// peek_all returns the waiting rows with id, sender, body and creation time but marks nothing, so
// two peeks agree; only mark_delivered removes rows from later peeks.
TEST(Spool, PeekChangesNothingUntilMarked) {
  SpoolHome h;
  ok(spool_message("p1", "a", "one", h.base));
  ok(spool_message("p1", "b", "two", h.base));
  auto first = ok(peek_all("p1", h.base));
  auto again = ok(peek_all("p1", h.base));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(first[0].id, again[0].id);
  EXPECT_LT(first[0].id, first[1].id);
  EXPECT_EQ(first[0].from_id, "a");
  EXPECT_EQ(first[1].body, "two");
  // created_at is stored in whole Unix seconds; the two-second margin absorbs a clock tick between
  // insert and check.
  EXPECT_NEAR(static_cast<double>(first[0].created_at), static_cast<double>(now_unix()), 2.0);

  const std::vector<std::int64_t> none;
  ok(mark_delivered("p1", none, h.base));
  EXPECT_EQ(ok(peek_all("p1", h.base)).size(), 2u);

  // Unknown and repeated ids are no error.
  const std::vector<std::int64_t> ids = {first[0].id, first[0].id, 9999};
  ok(mark_delivered("p1", ids, h.base));
  auto left = ok(peek_all("p1", h.base));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, first[1].id);
  EXPECT_EQ(left[0].from_id, "b");
}

// With an empty id list, mark_delivered returns before touching the disk, so not even the perch
// folder under this fresh base appears.
TEST(Spool, MarkingAnEmptyListCreatesNothing) {
  TempDir base;
  const std::vector<std::int64_t> none;
  ok(mark_delivered("p1", none, base.path()));
  EXPECT_FALSE(fs::exists(base.path() / "p1"));
}

// The spool file lives under the base passed in, but the .has-messages marker goes into the perch
// folder of the data home's vellery directory, and only when that folder already exists.
TEST(Spool, MarkerGoesToTheDataHomePerchFolder) {
  SpoolHome h;
  TempDir other;
  // No perch folder in the data home yet: queuing still succeeds, no marker.
  ok(spool_message("p1", "", "x", other.path()));
  EXPECT_TRUE(fs::exists(other.path() / "p1" / "spool.db"));
  EXPECT_FALSE(fs::exists(other.path() / "p1" / ".has-messages"));
  EXPECT_FALSE(fs::exists(h.base / "p1"));

  // Once the data-home folder exists, the next message, deferred or not, writes the marker there
  // and still none beside the spool.
  fs::create_directories(h.base / "p1");
  ok(spool_message_deferred("p1", "", "y", other.path()));
  EXPECT_TRUE(fs::exists(h.base / "p1" / ".has-messages"));
  EXPECT_FALSE(fs::exists(other.path() / "p1" / ".has-messages"));
}

// Ids that are empty, dot names, contain a separator or colon, or run to 72 characters are refused
// by every call, and nothing is written anywhere.
TEST(Spool, PerchIdThatIsNotOneFolderStoresNothing) {
  TempDir t;
  fs::path base = t.path() / "vellery";
  fs::create_directories(base);
  const std::int64_t one[] = {1};
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", "../escape", std::string(72, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(spool_message(id, "s", "body", base).has_value());
    EXPECT_FALSE(spool_message_deferred(id, "s", "body", base).has_value());
    EXPECT_FALSE(pending_count(id, base).has_value());
    EXPECT_FALSE(drain_all(id, base).has_value());
    EXPECT_FALSE(drain_one(id, base).has_value());
    EXPECT_FALSE(peek_all(id, base).has_value());
    EXPECT_FALSE(mark_delivered(id, one, base).has_value());
  }
  // No folder was made inside base, and nothing was made beside it in the temporary directory
  // either.
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

// A spool made before the delivered and deferred columns existed is migrated in place when opened,
// keeping its rows waiting and not deferred.
TEST(Spool, OldTableGainsTheNewColumnsAndReopens) {
  SpoolHome h;
  fs::create_directories(h.base / "old");
  h.exec("old",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'kept', 1), ('', 'also', 2);");
  // pending_count opens the spool, which adds both columns with their 0 defaults, so the two old
  // rows count as waiting.
  EXPECT_EQ(ok(pending_count("old", h.base)), 2);
  EXPECT_EQ(h.flags("old"), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
  // A second open meets both columns already present.
  ASSERT_TRUE(open_db("old", h.base).has_value());
  // This raw insert names the new columns, proving they exist; its deferred row is left out of the
  // non-deferred count, which stays 2.
  h.exec("old", "INSERT INTO messages (from_id, body, created_at, delivered, deferred) VALUES ('b', 'new', 3, 0, 1)");
  EXPECT_EQ(ok(pending_count_non_deferred("old", h.base)), 2);
  // drain_all hands out all three rows in id order, with no header for the old row's empty sender,
  // and marks each one delivered.
  EXPECT_EQ(ok(drain_all("old", h.base)), (Texts{"__REPLY_TO__:a\nkept", "also", "__REPLY_TO__:b\nnew"}));
  EXPECT_EQ(h.flags("old"), (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}, {1, 1}}));
}

// SQLite keeps the CREATE TABLE text exactly as written, so any change to the spool's schema
// string, even in whitespace, breaks this comparison.
TEST(Spool, NewSpoolKeepsTheExactTableText) {
  SpoolHome h;
  ok(spool_message("p1", "", "x", h.base));
  auto db = h.raw("p1");
  auto st = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
}

// A row is live while now minus created_at is at most ttl_seconds, and a ttl of 0 or below never
// expires. With ttl 10, a row created 10 seconds ago still counts and one created 11 seconds ago
// does not, so 3 of the 4 rows are counted.
TEST(Spool, RowIsLiveUpToTheLastSecondOfItsTtl) {
  SpoolHome h;
  ok(spool_message("p1", "", "setup", h.base));
  ok(drain_all("p1", h.base));
  // Retried when the clock turns a second between the insert and the checks.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::int64_t now = now_unix();
    h.exec("p1", "DELETE FROM messages");
    h.exec("p1", "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'at edge', " +
                     std::to_string(now - 10) + ", 10), ('', 'past edge', " + std::to_string(now - 11) +
                     ", 10), ('', 'no ttl', 0, 0), ('', 'negative ttl', 0, -5)");
    auto counted = ok(pending_count("p1", h.base));
    auto peeked = ok(peek_all("p1", h.base));
    // If the second changed during the calls, the edge row may have expired, so this attempt is
    // discarded and redone.
    if (now_unix() != now) continue;
    EXPECT_EQ(counted, 3);
    std::vector<std::string> bodies;
    for (const auto& m : peeked) bodies.push_back(m.body);
    EXPECT_EQ(bodies, (Texts{"at edge", "no ttl", "negative ttl"}));
    // The peek purged the expired row; the others are still there.
    auto db = h.raw("p1");
    auto st = db.prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 3);
    return;
  }
  FAIL() << "clock kept turning over";
}

// Rows whose sender or body the spool cannot read are left out of peeks but still counted as
// pending. A drain marks them delivered and logs a line for each instead of stopping at them. Rows
// 2 and 3 are inserted here by raw SQL between two good rows.
TEST(Spool, UnreadableRowIsMarkedAndReportedInsteadOfBlocking) {
  SpoolHome h;
  ok(spool_message("p1", "", "before", h.base));
  h.exec("p1",
         "INSERT INTO messages (from_id, body, created_at) VALUES ('', X'00FF', 0);"
         "INSERT INTO messages (from_id, body, created_at) VALUES (CAST(X'C328' AS TEXT), 'bad sender', 0);");
  ok(spool_message("p1", "", "after", h.base));

  // A peek leaves such rows out and changes nothing.
  EXPECT_EQ(ok(peek_all("p1", h.base)).size(), 2u);
  EXPECT_EQ(ok(pending_count("p1", h.base)), 4);

  testing::internal::CaptureStderr();
  // The two calls return rows 1 and 4; the bad rows 2 and 3 between them are marked on the way and
  // each reported on stderr.
  auto one = drain_one("p1", h.base);
  auto next = drain_one("p1", h.base);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok(one), std::optional<std::string>("before"));
  EXPECT_EQ(ok(next), std::optional<std::string>("after"));
  EXPECT_NE(err.find("[vell] "), std::string::npos) << err;
  EXPECT_NE(err.find("row 2 "), std::string::npos) << err;
  EXPECT_NE(err.find("row 3 "), std::string::npos) << err;
  // All four rows are now marked, the two bad ones included.
  EXPECT_EQ(ok(pending_count("p1", h.base)), 0);

  // The list drains do the same.
  h.exec("p1", "INSERT INTO messages (from_id, body, created_at) VALUES ('', X'61', 0)");
  ok(spool_message("p1", "", "fine", h.base));
  testing::internal::CaptureStderr();
  auto all = drain_all("p1", h.base);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok(all), Texts{"fine"});
  EXPECT_NE(err.find("row 5 "), std::string::npos) << err;
  EXPECT_EQ(ok(pending_count("p1", h.base)), 0);
}

// A trigger aborts any update of row 2's delivered flag, so marking fails partway. The list drains
// and mark_delivered then leave both rows unmarked, so their marking runs as one unit. drain_one
// marks row 1 alone and fails only when it reaches row 2.
TEST(Spool, FailedDrainMarksNothing) {
  SpoolHome h;
  ok(spool_message("p1", "", "one", h.base));
  ok(spool_message("p1", "", "two", h.base));
  h.exec("p1",
         "CREATE TRIGGER refuse AFTER UPDATE OF delivered ON messages WHEN NEW.id = 2 "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  for (auto drain : {drain_all, drain_non_deferred}) {
    auto r = drain("p1", h.base);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("refused"), std::string::npos);
    EXPECT_EQ(h.flags("p1"), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
  }
  const std::vector<std::int64_t> ids = {1, 2};
  EXPECT_FALSE(mark_delivered("p1", ids, h.base).has_value());
  EXPECT_EQ(h.flags("p1"), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
  EXPECT_EQ(ok(drain_one("p1", h.base)), std::optional<std::string>("one"));
  // This drain_one reaches row 2, whose marking the trigger refuses.
  EXPECT_FALSE(drain_one("p1", h.base).has_value());
  EXPECT_EQ(h.flags("p1"), (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
}

TEST(Spool, WalStaysShortWhileEveryRowIsKept) {
  // Connections leave the WAL in place when they close; the checkpoint
  // after commits must still keep it from growing with every message.
  SpoolHome h;
  // Enough separate commits that a WAL growing with every message would pass the size bound below.
  constexpr int kRows = 300;
  for (int i = 0; i < kRows; ++i) ok(spool_message("p1", "", "m" + std::to_string(i), h.base));
  // SQLite names the write-ahead log after the database file, with -wal appended.
  fs::path wal = h.db_path("p1").string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_LT(fs::file_size(wal), 100u * 4120u);
  EXPECT_EQ(ok(pending_count("p1", h.base)), kRows);
  EXPECT_EQ(ok(drain_all("p1", h.base)).size(), static_cast<std::size_t>(kRows));
}

// Runs fn in a child process; its exit code tells the parent whether it
// succeeded.
pid_t spawn(const std::function<bool()>& fn) {
  // The child runs fn and leaves with _exit, which skips atexit handlers and stdio flushing, so
  // the forked copy of the test framework runs no shutdown of its own; a thrown exception counts
  // as failure.
  pid_t pid = ::fork();
  if (pid == 0) {
    bool good = false;
    try {
      good = fn();
    } catch (...) {
    }
    ::_exit(good ? 0 : 1);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the child's exit code, or 128 plus the signal number when it did not exit normally, so
  // a crashed child never reads as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Eight writer processes each queue 40 messages while two drainer processes loop on drain_all. The
// stored rows are then checked against what each drainer got: 8 × 40 + 1 = 321 rows, each marked
// delivered, handed out exactly once overall, and in rising id order within each drainer.
TEST(Spool, ConcurrentWritersAndDrainersHandOutEveryRowOnce) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 40;
  constexpr int kDrainers = 2;
  SpoolHome h;
  fs::path done = h.home.root() / "writers-done";
  ok(spool_message("p1", "", "first", h.base));  // the spool exists before the race starts

  std::vector<pid_t> drainers;
  for (int d = 0; d < kDrainers; ++d) {
    fs::path out = h.home.root() / ("drained-" + std::to_string(d));
    drainers.push_back(spawn([&, out] {
      std::string got;
      while (true) {
        // done is read before draining: writers have all exited when done appears, so an empty
        // drain that began after seeing it means nothing more can arrive.
        bool finished = fs::exists(done);
        auto texts = drain_all("p1", h.base);
        if (!texts) return false;
        // Texts are joined with NUL separators, which none of the message texts contain.
        for (const auto& t : *texts) got += t + '\0';
        if (finished && texts->empty()) break;
      }
      vell_test::write_file(out, got);
      return true;
    }));
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!spool_message("p1", "w" + std::to_string(w), "m" + std::to_string(i), h.base)) return false;
      }
      return true;
    }));
  }
  // done is written only after every writer has exited, which is what lets drainers stop on their
  // first empty drain after seeing it.
  for (pid_t p : writers) EXPECT_EQ(wait_for(p), 0);
  vell_test::write_file(done, "");
  for (pid_t p : drainers) EXPECT_EQ(wait_for(p), 0);

  // Every stored row by id, as its drained text.
  std::map<std::string, std::int64_t> id_of;
  {
    auto db = h.raw("p1");
    auto st = db.prepare("SELECT id, from_id, body, delivered FROM messages");
    while (*st->step()) {
      // Rebuilds each row's drained text with the drains' header rule, so drainer output maps back
      // to ids.
      std::string text = *st->column_text(1) == "" ? *st->column_text(2)
                                                   : "__REPLY_TO__:" + *st->column_text(1) + "\n" + *st->column_text(2);
      // Each text is unique, since writer number and message number both appear in it, so the map
      // loses no rows.
      id_of[text] = st->column_int64(0);
      EXPECT_EQ(st->column_int64(3), 1) << text;
    }
  }
  ASSERT_EQ(id_of.size(), static_cast<std::size_t>(kWriters * kPerWriter + 1));

  std::multiset<std::string> all;
  for (int d = 0; d < kDrainers; ++d) {
    std::string raw = vell_test::read_file(h.home.root() / ("drained-" + std::to_string(d)));
    std::int64_t last = 0;
    for (std::size_t pos = 0; pos < raw.size();) {
      std::size_t end = raw.find('\0', pos);
      std::string text = raw.substr(pos, end - pos);
      pos = end + 1;
      ASSERT_TRUE(id_of.count(text)) << text;
      // Each drainer must receive ids in increasing order, as every drain hands rows out by id.
      EXPECT_GT(id_of[text], last) << "drainer " << d << " out of order at " << text;
      last = id_of[text];
      all.insert(text);
    }
  }
  // Equal sizes, plus a count of one for each stored text, mean no row was missed or given to both
  // drainers.
  EXPECT_EQ(all.size(), id_of.size());
  for (const auto& [text, id] : id_of) EXPECT_EQ(all.count(text), 1u) << text;
}

}  // namespace

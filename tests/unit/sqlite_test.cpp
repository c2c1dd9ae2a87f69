/*
 * Checks the SQLite wrapper: opening a database file, preparing, binding and stepping statements,
 * single-row queries, errors returned as values rather than thrown, and immediate transactions
 * that roll back unless committed. Each test works on a fresh file in a temporary directory, with
 * table m created by open_with_table.
 */
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include "vell_test.hpp"

using namespace common::sqlite;
using vell_test::TempDir;

namespace {

// The EXPECT checks record a failure without stopping; the table has an autoincrement id, a text
// column and an integer column.
Database open_with_table(const TempDir& t) {
  auto db = Database::open(t.path() / "t.db");
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE(db->exec("CREATE TABLE m (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT, n INTEGER)"));
  return std::move(*db);
}

std::int64_t count(Database& db) { return (*db.query_row("SELECT count(*) FROM m"))->column_int64(0); }

TEST(Sqlite, BindsStepsAndReadsRows) {
  TempDir t;
  Database db = open_with_table(t);
  auto mode = db.query_row("PRAGMA journal_mode");
  // Connections open in write-ahead-log mode, which the transaction test relies on when a reader
  // sees committed rows while a writer holds its lock.
  EXPECT_EQ((*mode)->column_text(0), "wal");

  // Text is bound, never spliced into the statement.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL and the text after it, so the round trip proves the full
  // length is bound.
  const std::string tricky = "it's \"x\"); DROP TABLE m; --\n\0end"s;
  // execute returns the number of rows changed; std::nullopt binds SQL NULL, which reads back as
  // an empty optional.
  EXPECT_EQ(db.execute("INSERT INTO m (body, n) VALUES (?1, ?2)", tricky, 7), 1);
  EXPECT_EQ(db.execute("INSERT INTO m (body, n) VALUES (?1, ?2)", std::nullopt, -3), 1);
  EXPECT_EQ(db.last_insert_rowid(), 2);

  auto stmt = db.prepare("SELECT body, n FROM m ORDER BY id");
  ASSERT_TRUE(stmt);
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> rows;
  for (;;) {
    auto more = stmt->step();
    ASSERT_TRUE(more);
    if (!*more) break;
    rows.emplace_back(stmt->column_text(0), stmt->column_int64(1));
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, tricky);
  EXPECT_EQ(rows[1].first, std::nullopt);
  EXPECT_EQ(rows[1].second, -3);

  // query_row gives success with no value when no row matches, and a statement positioned on the
  // row otherwise.
  auto none = db.query_row("SELECT body FROM m WHERE id = ?1", 99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto one = db.query_row("SELECT body, n FROM m WHERE id = ?1", 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->column_type(0), ColumnType::Text);
  EXPECT_EQ((*one)->column_type(1), ColumnType::Integer);

  EXPECT_EQ(db.execute("UPDATE m SET n = n + 1"), 2);
}

TEST(Sqlite, ErrorsAreValues) {
  TempDir t;
  Database db = open_with_table(t);
  EXPECT_FALSE(db.exec("NOT SQL"));
  EXPECT_FALSE(db.prepare("SELECT nope FROM m"));
  auto dup = db.execute("INSERT INTO m (id, body) VALUES (?1, ?2)", 1, "a");
  ASSERT_TRUE(dup);
  dup = db.execute("INSERT INTO m (id, body) VALUES (?1, ?2)", 1, "b");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("UNIQUE"), std::string::npos);
  // Binding past the statement's parameters fails instead of being ignored.
  EXPECT_FALSE(db.execute("SELECT ?1", 1, 2));

  // Opening does not create missing parent folders.
  auto missing = Database::open(t.path() / "no" / "such" / "t.db");
  EXPECT_FALSE(missing);
}

// A Transaction destroyed without commit rolls back, so the first insert is gone.
TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir t;
  Database db = open_with_table(t);
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO m (body) VALUES (?1)", "gone"));
  }
  EXPECT_EQ(count(db), 0);
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO m (body) VALUES (?1)", "kept"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(db), 1);

  // A second connection sees only committed rows and cannot write while
  // the first holds its immediate transaction.
  auto other = Database::open(t.path() / "t.db", 50);
  ASSERT_TRUE(other);
  auto tx = Transaction::begin_immediate(db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.execute("INSERT INTO m (body) VALUES (?1)", "pending"));
  // The uncommitted row is invisible to the other connection, and its own insert fails because the
  // first connection holds the write lock.
  EXPECT_EQ(count(*other), 1);
  EXPECT_FALSE(other->execute("INSERT INTO m (body) VALUES (?1)", "blocked"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(*other), 2);
}

}  // namespace

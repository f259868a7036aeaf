// The SQLite layer keeps SQLite's result code in every error it returns, and
// a bind that fails stops the statement instead of running it with the
// parameter missing.
#include "plus/history/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "unit/stores/temp_dir.hpp"

namespace km::plus::history::sqlite {
namespace {

Database memory() {
  auto db = Database::open(":memory:", true, 1000);
  EXPECT_TRUE(db) << db.error().message();
  return std::move(*db);
}

Statement prepared(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  return std::move(*st);
}

TEST(Sqlite, AFailedBindFailsTheStepWithItsCode) {
  Database db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER, b TEXT)"));
  struct Case {
    const char* name;
    void (*bind)(Statement&);
  } cases[] = {
      {"integer", [](Statement& s) { s.bind(1, int64_t{1}).bind(3, int64_t{2}); }},
      {"text", [](Statement& s) { s.bind(1, int64_t{1}).bind(0, "x"); }},
      {"blob", [](Statement& s) { s.bindBlob(9, "x").bind(1, int64_t{1}); }},
      {"null", [](Statement& s) { s.bindNull(-1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statement st = prepared(db, "INSERT INTO t (a, b) VALUES (?, ?)");
    c.bind(st);
    auto ran = st.run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(resultCode(ran.error()), SQLITE_RANGE) << ran.error().message();
    EXPECT_NE(ran.error().message().find("parameter"), std::string::npos) << ran.error().message();
    // Still refused after a reset and a good bind: the bad one stays missing.
    st.reset();
    st.bind(2, "y");
    auto again = st.step();
    ASSERT_FALSE(again);
    EXPECT_EQ(resultCode(again.error()), SQLITE_RANGE);
  }
  auto count = prepared(db, "SELECT count(*) FROM t");
  auto row = count.step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(count.i64(0), 0) << "a statement with a failed bind ran";
}

TEST(Sqlite, AFailedStepReportsTheExtendedCode) {
  Database db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));
  Statement insert = prepared(db, "INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_TRUE(insert.bind(1, "a").bind(2, int64_t{1}).run());

  auto twice = insert.run();
  ASSERT_FALSE(twice);
  EXPECT_EQ(resultCode(twice.error()), SQLITE_CONSTRAINT_PRIMARYKEY) << twice.error().message();
  ASSERT_NE(base::as<ResultCode>(twice.error()), nullptr);
  EXPECT_EQ(base::as<ResultCode>(twice.error())->primary(), SQLITE_CONSTRAINT);
  EXPECT_NE(twice.error().message().find("t.k"), std::string::npos) << twice.error().message();

  auto missing = insert.bind(1, "b").bindNull(2).step();
  ASSERT_FALSE(missing);
  EXPECT_EQ(resultCode(missing.error()), SQLITE_CONSTRAINT_NOTNULL) << missing.error().message();

  // The statement is ready again after a failed step.
  ASSERT_TRUE(insert.bind(2, int64_t{2}).run());
}

TEST(Sqlite, OpenPrepareAndExecKeepTheirCodes) {
  stores::testing::TempDir dir;
  auto absent = Database::open(dir / "no-such-folder/h.db", true, 1000);
  ASSERT_FALSE(absent);
  EXPECT_EQ(resultCode(absent.error()), SQLITE_CANTOPEN) << absent.error().message();

  Database db = memory();
  auto bad = db.prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(resultCode(bad.error()), SQLITE_ERROR) << bad.error().message();
  EXPECT_NE(bad.error().message().find("SELEKT"), std::string::npos) << bad.error().message();

  auto exec = db.exec("DROP TABLE nothing_here");
  ASSERT_FALSE(exec);
  EXPECT_EQ(resultCode(exec.error()), SQLITE_ERROR);

  // An error of our own carries no code.
  EXPECT_EQ(resultCode(base::Error("plain")), 0);
}

}  // namespace
}  // namespace km::plus::history::sqlite

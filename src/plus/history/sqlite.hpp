#pragma once
// A thin layer over SQLite: a connection, prepared statements with bound
// parameters (the only way values reach SQL here) and transactions that roll
// back unless committed. Errors carry SQLite's own message and its result
// code (base::as<ResultCode>), so callers can tell a busy or full database
// from a broken one without reading the text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace km::plus::history::sqlite {

// The result code of the SQLite call that failed: the extended code where
// SQLite gives one (SQLITE_CONSTRAINT_UNIQUE, not only SQLITE_CONSTRAINT).
struct ResultCode {
  int code;
  // The primary code, the low byte of the extended one.
  int primary() const { return code & 0xff; }
};

// The code kept in `err`'s chain, or 0 when the error did not come from SQLite.
int resultCode(const base::Error& err);

// A lock of another connection that outlasted the busy wait: it passes.
extern const base::ErrorId errBusy;

class Statement {
 public:
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), bindError_(std::move(o.bindError_)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Binds chain; the first one that fails is
  // kept and fails every later step or run, so a statement never runs with a
  // parameter missing.
  Statement& bind(int i, int64_t v);
  Statement& bind(int i, std::string_view text);
  Statement& bindBlob(int i, std::string_view bytes);
  Statement& bindNull(int i);

  // The next row: true when there is one, false when done.
  base::Result<bool> step();
  // Runs to the end, for statements that return no rows.
  base::Status run();
  // Ready to run again; the bindings (and a failed bind) are kept.
  void reset();

  // Columns of the current row, numbered from 0. Views stay valid until the
  // next step or reset.
  int64_t i64(int col) const;
  std::string_view text(int col) const;
  std::string_view blob(int col) const;
  bool isNull(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Error error(int rc) const;
  void checkBind(int rc, int i);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::optional<base::Error> bindError_;
};

class Database {
 public:
  // Opens (and with `create`, creates) the file read-write. A file that the
  // operating system lets us only read is refused rather than opened
  // read-only, since every later write would fail.
  static base::Result<Database> open(const std::string& path, bool create, int busyTimeoutMs);
  Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  ~Database();

  // Runs fixed SQL of the program's own (no outside values: use prepare).
  base::Status exec(const char* sql);
  base::Result<Statement> prepare(std::string_view sql);
  int64_t lastInsertId() const;
  // Rows changed by the last statement.
  int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_;
};

// BEGIN IMMEDIATE on construction (the write lock is taken at once, so a
// busy database fails here and not half-way), ROLLBACK on destruction
// unless committed.
class Transaction {
 public:
  static base::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  base::Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace km::plus::history::sqlite

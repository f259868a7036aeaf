#include "plus/history/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace km::plus::history::sqlite {

const base::ErrorId errBusy{"the database is locked by another connection"};

namespace {

// A lock held by another connection is marked: it passes, unlike damage.
base::Error withCode(int rc, std::string message) {
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return base::Error::withId(errBusy, std::move(message));
  return base::Error(std::move(message));
}

base::Error dbError(sqlite3* db) {
  if (!db) return base::Error("out of memory");
  return withCode(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

int size32(std::string_view s) { return s.size() > INT_MAX ? -1 : static_cast<int>(s.size()); }

}  // namespace

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

base::Error Statement::error() const { return dbError(db_); }

Statement& Statement::bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  // A length of -1 would read to a NUL: an empty view still binds "".
  sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, i, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindNull(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = error();
  sqlite3_reset(stmt_);
  return base::fail(std::move(err));
}

base::Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return base::fail(r.error());
    if (!*r) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int64_t Statement::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

std::string_view Statement::blob(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

base::Result<Database> Database::open(const std::string& path, bool create, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = dbError(db);
    sqlite3_close(db);
    return base::fail(std::move(err));
  }
  Database out(db);
  if (sqlite3_db_readonly(db, "main") == 1) return base::fail("the file is read-only");
  sqlite3_busy_timeout(db, busyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return out;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close(db_);
}

base::Status Database::exec(const char* sql) {
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
    base::Error err = withCode(rc, msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return base::fail(std::move(err));
  }
  return {};
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int n = size32(sql);
  if (n < 0) return base::fail("statement too long");
  if (sqlite3_prepare_v2(db_, sql.data(), n, &stmt, nullptr) != SQLITE_OK) return base::fail(dbError(db_));
  return Statement(db_, stmt);
}

int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int64_t Database::changes() const { return sqlite3_changes64(db_); }

base::Result<Transaction> Transaction::begin(Database& db) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return base::fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

base::Status Transaction::commit() {
  if (!db_) return base::fail("the transaction has ended");
  auto st = db_->exec("COMMIT");
  if (st) db_ = nullptr;
  return st;
}

}  // namespace km::plus::history::sqlite

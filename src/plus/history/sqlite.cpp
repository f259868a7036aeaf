#include "plus/history/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <string>
#include <utility>

namespace km::plus::history::sqlite {

const base::ErrorId errBusy{"the database is locked by another connection"};

namespace {

// The error of a call that returned `rc`: SQLite's code kept as the payload,
// and a lock held by another connection marked errBusy as well, since it
// passes, unlike damage.
base::Error withCode(int rc, std::string message) {
  base::Error err = base::Error::typed(ResultCode{rc}, message);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return base::Error::withId(errBusy, std::move(message)).causedBy(std::move(err));
  return err;
}

// The same with the connection's message for it (SQLite's static text for
// the code when there is no connection).
base::Error dbError(sqlite3* db, int rc) {
  return withCode(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

int size32(std::string_view s) { return s.size() > INT_MAX ? -1 : static_cast<int>(s.size()); }

}  // namespace

int resultCode(const base::Error& err) {
  const ResultCode* c = base::as<ResultCode>(err);
  return c ? c->code : 0;
}

Statement::~Statement() {
  // finalize repeats the last step's error, which that step already reported.
  if (stmt_) (void)sqlite3_finalize(stmt_);
}

base::Error Statement::error(int rc) const { return dbError(db_, rc); }

void Statement::checkBind(int rc, int i) {
  if (rc == SQLITE_OK || bindError_) return;
  bindError_ = withCode(rc, "parameter " + std::to_string(i) + ": " + sqlite3_errstr(rc));
}

Statement& Statement::bind(int i, int64_t v) {
  checkBind(sqlite3_bind_int64(stmt_, i, v), i);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  // A length of -1 would read to a NUL: an empty view still binds "".
  checkBind(sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8),
            i);
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view bytes) {
  checkBind(sqlite3_bind_blob64(stmt_, i, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT),
            i);
  return *this;
}

Statement& Statement::bindNull(int i) {
  checkBind(sqlite3_bind_null(stmt_, i), i);
  return *this;
}

base::Result<bool> Statement::step() {
  if (bindError_) return base::fail(*bindError_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = error(rc);
  // reset only repeats the step's error, kept above; it readies the next run.
  (void)sqlite3_reset(stmt_);
  return base::fail(std::move(err));
}

base::Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return base::fail(r.error());
    if (!*r) break;
  }
  // After SQLITE_DONE reset cannot fail: it reports only the last step's error.
  (void)sqlite3_reset(stmt_);
  return {};
}

// reset reports only the last step's error, which that step already returned.
void Statement::reset() { (void)sqlite3_reset(stmt_); }

int64_t Statement::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count.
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
    base::Error err = dbError(db, rc);
    (void)sqlite3_close_v2(db);  // never opened: nothing to report beyond rc
    return base::fail(std::move(err));
  }
  Database out(db);
  if (sqlite3_db_readonly(db, "main") == 1)
    return base::fail(base::Error::typed(ResultCode{SQLITE_READONLY}, "the file is read-only"));
  if (rc = sqlite3_busy_timeout(db, busyTimeoutMs); rc != SQLITE_OK) return base::fail(dbError(db, rc));
  if (rc = sqlite3_extended_result_codes(db, 1); rc != SQLITE_OK) return base::fail(dbError(db, rc));
  return out;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // close_v2 always succeeds on a live handle: statements still open keep the
  // connection until they are finalized instead of leaking it.
  if (db_) (void)sqlite3_close_v2(db_);
  db_ = nullptr;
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
  if (n < 0) return base::fail(base::Error::typed(ResultCode{SQLITE_TOOBIG}, "statement too long"));
  if (int rc = sqlite3_prepare_v2(db_, sql.data(), n, &stmt, nullptr); rc != SQLITE_OK)
    return base::fail(dbError(db_, rc));
  return Statement(db_, stmt);
}

int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int64_t Database::changes() const { return sqlite3_changes64(db_); }

base::Result<Transaction> Transaction::begin(Database& db) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return base::fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A destructor cannot report. A ROLLBACK that fails finds the transaction
  // already ended by SQLite itself (after a full disk or an I/O error), or it
  // ends when the connection closes: nothing is left half-written either way.
  if (db_) (void)db_->exec("ROLLBACK");
}

base::Status Transaction::commit() {
  if (!db_) return base::fail("the transaction has ended");
  auto st = db_->exec("COMMIT");
  // A commit that fails, say on a busy file, keeps the pointer, so the destructor still rolls
  // back.
  if (st) db_ = nullptr;
  return st;
}

}  // namespace km::plus::history::sqlite

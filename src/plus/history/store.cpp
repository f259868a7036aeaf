#include "plus/history/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "stores/files.hpp"

namespace km::plus::history {

namespace {

// In nanoseconds, the unit of the taken_at column.
constexpr int64_t kDay = 86400 * base::kSecond;

// Migration i brings the schema from version i to i + 1. Never edit one that
// has shipped: add the next.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE scans (
  id INTEGER PRIMARY KEY,
  digest TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  server TEXT NOT NULL,
  taken_at INTEGER NOT NULL,
  collected_at TEXT NOT NULL,
  kept_at TEXT NOT NULL,
  file_bytes INTEGER NOT NULL,
  vms INTEGER NOT NULL, poweredOn INTEGER NOT NULL, hosts INTEGER NOT NULL, vcpus INTEGER NOT NULL,
  memoryMb INTEGER NOT NULL, storageCapacityBytes INTEGER NOT NULL,
  storageProvisionedBytes INTEGER NOT NULL, storageUsedBytes INTEGER NOT NULL,
  snapshots INTEGER NOT NULL, findingsCritical INTEGER NOT NULL, findingsWarning INTEGER NOT NULL,
  findingsInfo INTEGER NOT NULL
);
CREATE INDEX scans_by_time ON scans (taken_at);
CREATE TABLE scan_sources (
  scan_id INTEGER NOT NULL REFERENCES scans (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  origin TEXT NOT NULL,
  server TEXT NOT NULL,
  kind TEXT NOT NULL,
  collected_at TEXT NOT NULL,
  vms INTEGER NOT NULL, poweredOn INTEGER NOT NULL, hosts INTEGER NOT NULL, vcpus INTEGER NOT NULL,
  memoryMb INTEGER NOT NULL, storageCapacityBytes INTEGER NOT NULL,
  storageProvisionedBytes INTEGER NOT NULL, storageUsedBytes INTEGER NOT NULL,
  snapshots INTEGER NOT NULL, findingsCritical INTEGER NOT NULL, findingsWarning INTEGER NOT NULL,
  findingsInfo INTEGER NOT NULL,
  PRIMARY KEY (scan_id, position)
);
CREATE TABLE scan_files (
  scan_id INTEGER PRIMARY KEY REFERENCES scans (id) ON DELETE CASCADE,
  encoding TEXT NOT NULL,
  data BLOB NOT NULL
);
)sql",
    R"sql(
CREATE TABLE schedules (
  id INTEGER PRIMARY KEY,
  server TEXT NOT NULL,
  username TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  every TEXT NOT NULL,
  hour INTEGER NOT NULL,
  minute INTEGER NOT NULL,
  weekday INTEGER NOT NULL,
  paused INTEGER NOT NULL,
  workbook INTEGER NOT NULL,
  scan_file INTEGER NOT NULL,
  folder TEXT NOT NULL,
  last_run TEXT NOT NULL,
  last_error TEXT NOT NULL,
  last_vms INTEGER NOT NULL,
  last_hosts INTEGER NOT NULL,
  last_scan INTEGER NOT NULL
);
)sql",
    R"sql(
ALTER TABLE scans ADD COLUMN files_complete INTEGER;
)sql",
    R"sql(
ALTER TABLE schedules ADD COLUMN notify TEXT NOT NULL DEFAULT '';
CREATE TABLE deliveries (
  id INTEGER PRIMARY KEY,
  schedule_id INTEGER NOT NULL,
  run_at TEXT NOT NULL,
  channel TEXT NOT NULL,
  target TEXT NOT NULL,
  pin TEXT NOT NULL,
  signature TEXT NOT NULL,
  body BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  state TEXT NOT NULL,
  last_error TEXT NOT NULL,
  last_attempt TEXT NOT NULL
);
CREATE INDEX deliveries_due ON deliveries (state, next_at);
CREATE INDEX deliveries_by_run ON deliveries (schedule_id, run_at);
)sql",
    // Who did what, and who kept each scan and owns each schedule ("" for
    // those of earlier versions, made before there were owners).
    R"sql(
CREATE TABLE activity (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  at_text TEXT NOT NULL,
  account TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX activity_by_time ON activity (at);
ALTER TABLE scans ADD COLUMN kept_by TEXT NOT NULL DEFAULT '';
ALTER TABLE schedules ADD COLUMN owner TEXT NOT NULL DEFAULT '';
)sql",
    // Every attempt of a queued message, with its outcome.
    R"sql(
ALTER TABLE deliveries ADD COLUMN tries TEXT NOT NULL DEFAULT '';
)sql",
    // The other vCenters of a schedule made from a report of several.
    R"sql(
ALTER TABLE schedules ADD COLUMN sources TEXT NOT NULL DEFAULT '';
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// ", vms, poweredOn, …" and ", ?, ?, …" for the figure columns.
std::string figureColumns() {
  // The names go into the SQL text itself, so each must be a column of both scans and
  // scan_sources. All four figure helpers walk figureFields() in the same order, which keeps
  // names, placeholders and values lined up.
  std::string s;
  for (const auto& f : figureFields()) s += fmt::format(", {}", f.name);
  return s;
}
std::string figureParams() {
  std::string s;
  for (size_t i = 0; i < figureFields().size(); ++i) s += ", ?";
  return s;
}

// `first` is a parameter number, counted from 1: keep passes 8 after seven fixed values for a
// scan, and 7 after six for a source.
void bindFigures(sqlite::Statement& st, int first, const Figures& f) {
  int i = first;
  for (const auto& field : figureFields()) st.bind(i++, f.*field.member);
}
// Here `first` is a column number, counted from 0, so six columns before the figures mean 6.
Figures readFigures(const sqlite::Statement& st, int first) {
  Figures f;
  int i = first;
  for (const auto& field : figureFields()) f.*field.member = st.i64(i++);
  return f;
}

// The earliest time, in Unix nanoseconds, a scan may have been taken to be
// kept `keepDays` days after `now`. A limit reaching back before 1970 (a
// huge number meant as "for ever") keeps every scan, instead of wrapping
// round into a time to come and removing them all.
int64_t keptSince(base::Time now, int64_t keepDays) {
  const int64_t nowNs = now.unixNanos();
  // With now on day 20000, keeping 400 days gives day 19600, while 30000 days gives the lowest
  // int64, which no taken_at is below. Dividing now, rather than multiplying keepDays, keeps the
  // test itself from overflowing.
  if (nowNs < 0 || keepDays > nowNs / kDay) return std::numeric_limits<int64_t>::min();
  return nowNs - keepDays * kDay;
}

// The time columns are NOT NULL, so an unknown time is stored as empty text, which parseTime turns
// back into the zero time.
std::string timeText(const base::Time& t) { return t.isZero() ? std::string() : t.rfc3339(); }
base::Time parseTime(std::string_view s) {
  if (s.empty()) return {};
  auto t = base::Time::parseRFC3339(s);
  // Text that does not parse reads as an unknown time, so one odd value does not fail the whole
  // list.
  return t ? *t : base::Time();
}

base::Result<int64_t> pragmaInt(sqlite::Database& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return base::fail(st.error());
  auto row = st->step();
  if (!row) return base::fail(row.error());
  return *row ? st->i64(0) : 0;
}

}  // namespace

base::Status migrateSchema(sqlite::Database& db) {
  auto version = pragmaInt(db, "PRAGMA user_version");
  if (!version) return base::fail(version.error());
  if (*version > kSchemaVersion)
    return base::fail(
        fmt::format("made by a newer Kestrelmark (schema {}, this one knows {})", *version, kSchemaVersion));
  if (*version == 0) {
    // Space of deleted scans goes back to the system; only possible before
    // the first table exists.
    if (auto st = db.exec("PRAGMA auto_vacuum = INCREMENTAL"); !st) return st;
  }
  for (int64_t v = *version; v < kSchemaVersion; ++v) {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return base::fail(tx.error());
    if (auto st = db.exec(kMigrations[v]); !st) return st;
    if (auto st = db.exec(fmt::format("PRAGMA user_version = {}", v + 1).c_str()); !st) return st;
    if (auto st = tx->commit(); !st) return st;
  }
  return {};
}

namespace {

// Creates the file owner-only before SQLite opens it (SQLite gives its
// journal files the permissions of the database file).
base::Status createOwnerOnly(const std::string& path) {
  // O_EXCL makes the call fail with EEXIST when the file is there, which counts as success and
  // leaves its content and permissions alone. SQLite accepts the empty file as a new database.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::fail(stores::sysError("create", path, errno));
  }
  ::close(fd);
  return {};
}

// The scans say what an estate holds: the file and its folder are the user's
// alone, and a link is never followed to a file elsewhere.
base::Status keepOwnerOnly(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(stores::sysError("check", path, errno));
  if (S_ISLNK(st.st_mode))
    return base::fail("is a symbolic link; the history is kept only in a file and folder of its own");
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return base::fail(folder ? "is not a folder" : "is not a regular file");
  if (st.st_uid != ::geteuid()) return base::fail("belongs to another user");
  mode_t wanted = folder ? 0700 : 0600;
  if ((st.st_mode & 0777 & ~wanted) != 0 && ::chmod(path.c_str(), st.st_mode & wanted) != 0)
    return base::fail(stores::sysError("make owner-only", path, errno));
  return {};
}

}  // namespace

bool filesListed(const inventory::Inventory& inv) {
  return inv.FilesUnlisted.empty() &&
         std::find(inv.NotCollected.begin(), inv.NotCollected.end(), "files") == inv.NotCollected.end();
}

ScanInfo describeScan(const report::Index& ix, int64_t fileBytes) {
  const inventory::Inventory& inv = ix.inventory();
  ScanInfo info;
  info.filesComplete = filesListed(inv);
  info.kind = inv.Source.Kind;
  info.server = inv.Source.Server;
  info.collectedAt = inv.AsOf(base::Time());
  info.fileBytes = fileBytes;
  info.figures = computeFigures(ix);
  info.sources = sourceFigures(ix);
  return info;
}

base::Result<std::string> Store::defaultPath() {
  auto dir = stores::userDataDir();
  if (!dir) return base::fail(dir.error());
  return *dir + "/kestrelmark/history.db";
}

base::Result<std::unique_ptr<Store>> Store::open(const std::string& path, Retention retention,
                                                 int busyTimeoutMs) {
  auto named = [&](base::Error err) { return base::fail(base::Error::wrap(path, std::move(err))); };
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string folder = path.substr(0, slash);
    if (auto st = stores::makeDirs(folder); !st) return base::fail(st.error());
    if (auto st = keepOwnerOnly(folder, true); !st) return named(st.error());
  }
  if (auto st = createOwnerOnly(path); !st) return base::fail(st.error());
  if (auto st = keepOwnerOnly(path, false); !st) return named(st.error());

  auto db = sqlite::Database::open(path, false, busyTimeoutMs);
  if (!db) return named(db.error());
  // A damaged file or a lock that is not released shows up here, at the
  // first reads and writes.
  if (auto st = db->exec("PRAGMA foreign_keys = ON"); !st) return named(st.error());
  if (auto st = migrateSchema(*db); !st) return named(st.error());
  {
    auto mode = db->prepare("PRAGMA journal_mode = WAL");
    if (!mode) return named(mode.error());
    auto row = mode->step();
    if (!row) return named(row.error());
    if (!*row || mode->text(0) != "wal") return named(base::Error("the WAL journal cannot be used"));
  }
  if (auto st = db->exec("PRAGMA synchronous = FULL"); !st) return named(st.error());
  auto store = std::unique_ptr<Store>(new Store(path, retention, std::move(*db)));
  if (auto pruned = store->prune(base::Time::now()); !pruned) return base::fail(pruned.error());
  return store;
}

base::Error Store::failure(const base::Error& err) const { return base::Error::wrap(path_, err); }

base::Result<KeepResult> Store::keep(const ScanInfo& info, const PackedScan& packed, base::Time now) {
  std::lock_guard lock(mu_);
  auto fail = [&](const base::Error& e) { return base::fail(failure(e)); };
  ScanInfo row = info;
  row.keptAt = now;
  const int64_t takenAt = row.takenAt().unixNanos();
  if (takenAt < keptSince(now, retention_.keepDays)) return KeepResult{KeepOutcome::TooOld, 0};

  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return fail(tx.error());
  {
    auto st = db_.prepare("SELECT id FROM scans WHERE digest = ?");
    if (!st) return fail(st.error());
    st->bind(1, packed.digest);
    auto found = st->step();
    if (!found) return fail(found.error());
    if (*found) return KeepResult{KeepOutcome::AlreadyKept, st->i64(0)};
  }
  auto insert =
      db_.prepare("INSERT INTO scans (digest, kind, server, taken_at, collected_at, kept_at, file_bytes" +
                  figureColumns() + ", files_complete, kept_by) VALUES (?, ?, ?, ?, ?, ?, ?" +
                  figureParams() + ", ?, ?)");
  if (!insert) return fail(insert.error());
  insert->bind(1, packed.digest)
      .bind(2, row.kind)
      .bind(3, row.server)
      .bind(4, takenAt)
      .bind(5, timeText(row.collectedAt))
      .bind(6, timeText(row.keptAt))
      .bind(7, packed.plainBytes);
  bindFigures(*insert, 8, row.figures);
  const int complete = 8 + static_cast<int>(figureFields().size());
  if (row.filesComplete)
    insert->bind(complete, static_cast<int64_t>(*row.filesComplete));
  else
    insert->bindNull(complete);
  insert->bind(complete + 1, row.keptBy);
  if (auto st = insert->run(); !st) return fail(st.error());
  const int64_t id = db_.lastInsertId();

  auto source =
      db_.prepare("INSERT INTO scan_sources (scan_id, position, origin, server, kind, collected_at" +
                  figureColumns() + ") VALUES (?, ?, ?, ?, ?, ?" + figureParams() + ")");
  if (!source) return fail(source.error());
  for (size_t i = 0; i < row.sources.size(); ++i) {
    const SourceFigures& s = row.sources[i];
    source->bind(1, id)
        .bind(2, static_cast<int64_t>(i))
        .bind(3, s.key)
        .bind(4, s.server)
        .bind(5, s.kind)
        .bind(6, timeText(s.collectedAt));
    bindFigures(*source, 7, s.figures);
    if (auto st = source->run(); !st) return fail(st.error());
  }
  auto file = db_.prepare("INSERT INTO scan_files (scan_id, encoding, data) VALUES (?, ?, ?)");
  if (!file) return fail(file.error());
  file->bind(1, id)
      .bind(2, packed.encoding.empty() ? std::string_view("zstd") : std::string_view(packed.encoding))
      .bindBlob(3, packed.data);
  if (auto st = file->run(); !st) return fail(st.error());

  auto pruned = pruneLocked(now);
  if (!pruned) return base::fail(pruned.error());
  if (auto st = tx->commit(); !st) return fail(st.error());
  // Best-effort: if this vacuum fails, the free pages go at the next one.
  (void)db_.exec("PRAGMA incremental_vacuum");
  // The retention may have taken the new scan itself (more than `keep` newer ones).
  auto still = select(id);
  if (!still) return base::fail(still.error());
  if (still->empty()) return KeepResult{KeepOutcome::TooOld, 0};
  return KeepResult{KeepOutcome::Added, id};
}

// The caller must hold mu_ and have a transaction open, since the two deletes belong together.
// Errors returned here already carry the path, so callers pass them on without wrapping them
// again.
base::Result<int64_t> Store::pruneLocked(base::Time now) {
  auto fail = [&](const base::Error& e) { return base::fail(failure(e)); };
  int64_t removed = 0;
  auto byAge = db_.prepare("DELETE FROM scans WHERE taken_at < ?");
  if (!byAge) return fail(byAge.error());
  byAge->bind(1, keptSince(now, retention_.keepDays));
  if (auto st = byAge->run(); !st) return fail(st.error());
  // SQLite counts only the rows deleted directly, not those removed by the cascade, so the sum is
  // a number of scans.
  removed += db_.changes();
  // Skips the newest `keep` scans and deletes the rest: with `keep` at 2 and five scans, three go.
  // SQLite allows OFFSET only after LIMIT, and -1 means no limit. For equal times the higher id
  // counts as newer.
  auto byCount = db_.prepare(
      "DELETE FROM scans WHERE id IN (SELECT id FROM scans ORDER BY taken_at DESC, id DESC LIMIT -1 OFFSET "
      "?)");
  if (!byCount) return fail(byCount.error());
  // A negative `keep` counts as 0, which removes every scan.
  byCount->bind(1, std::max<int64_t>(retention_.keep, 0));
  if (auto st = byCount->run(); !st) return fail(st.error());
  removed += db_.changes();
  return removed;
}

base::Result<int64_t> Store::prune(base::Time now) {
  std::lock_guard lock(mu_);
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return base::fail(failure(tx.error()));
  auto removed = pruneLocked(now);
  if (!removed) return removed;
  if (auto st = tx->commit(); !st) return base::fail(failure(st.error()));
  // Best-effort: if this vacuum fails, the free pages go at the next one.
  if (*removed > 0) (void)db_.exec("PRAGMA incremental_vacuum");
  return removed;
}

base::Result<std::vector<ScanInfo>> Store::select(std::optional<int64_t> id) const {
  auto fail = [&](const base::Error& e) { return base::fail(failure(e)); };
  std::string where = id ? " WHERE id = ?" : "";
  auto scans =
      db_.prepare("SELECT id, kind, server, collected_at, kept_at, file_bytes" + figureColumns() +
                  ", files_complete, kept_by FROM scans" + where + " ORDER BY taken_at DESC, id DESC");
  if (!scans) return fail(scans.error());
  if (id) scans->bind(1, *id);
  std::vector<ScanInfo> out;
  std::map<int64_t, size_t> at;
  for (;;) {
    auto row = scans->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ScanInfo s;
    s.id = scans->i64(0);
    s.kind = scans->text(1);
    s.server = scans->text(2);
    s.collectedAt = parseTime(scans->text(3));
    s.keptAt = parseTime(scans->text(4));
    s.fileBytes = scans->i64(5);
    s.figures = readFigures(*scans, 6);
    const int complete = 6 + static_cast<int>(figureFields().size());
    if (!scans->isNull(complete)) s.filesComplete = scans->i64(complete) != 0;
    s.keptBy = scans->text(complete + 1);
    at[s.id] = out.size();
    out.push_back(std::move(s));
  }
  auto sources =
      db_.prepare("SELECT scan_id, origin, server, kind, collected_at" + figureColumns() +
                  " FROM scan_sources" + (id ? " WHERE scan_id = ?" : "") + " ORDER BY scan_id, position");
  if (!sources) return fail(sources.error());
  if (id) sources->bind(1, *id);
  for (;;) {
    auto row = sources->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto it = at.find(sources->i64(0));
    if (it == at.end()) continue;
    out[it->second].sources.push_back(
        SourceFigures{std::string(sources->text(1)), std::string(sources->text(2)),
                      std::string(sources->text(3)), parseTime(sources->text(4)), readFigures(*sources, 5)});
  }
  return out;
}

base::Result<std::vector<ScanInfo>> Store::list() const {
  std::lock_guard lock(mu_);
  return select(std::nullopt);
}

base::Result<std::optional<ScanInfo>> Store::find(int64_t id) const {
  std::lock_guard lock(mu_);
  auto rows = select(id);
  if (!rows) return base::fail(rows.error());
  // No such scan is an empty optional, kept apart from a database failure, which is an error.
  if (rows->empty()) return std::optional<ScanInfo>();
  return std::optional<ScanInfo>(std::move(rows->front()));
}

base::Result<std::optional<int64_t>> Store::keptAs(const std::string& digest) const {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT id FROM scans WHERE digest = ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, digest);
  auto row = st->step();
  if (!row) return base::fail(failure(row.error()));
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->i64(0));
}

base::Result<bool> Store::mayHold(const inventory::Inventory& inv) const {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT 1 FROM scan_sources WHERE origin = ? AND collected_at = ? LIMIT 1");
  if (!st) return base::fail(failure(st.error()));
  std::span<const inventory::Source> sources(inv.Sources);
  if (sources.empty()) sources = std::span<const inventory::Source>(&inv.Source, 1);
  for (const inventory::Source& s : sources) {
    st->reset();
    st->bind(1, s.OriginKey()).bind(2, timeText(s.CollectedAt));
    auto row = st->step();
    if (!row) return base::fail(failure(row.error()));
    if (!*row) return false;
  }
  return true;
}

base::Result<std::optional<std::string>> Store::file(int64_t id) const {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT data FROM scan_files WHERE scan_id = ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return base::fail(failure(row.error()));
  if (!*row) return std::optional<std::string>();
  // The view points into the statement's row and dies with it on return, so the bytes are copied.
  // They are still compressed; inflateScan or unpackScan reads them.
  return std::optional<std::string>(std::string(st->blob(0)));
}

// Deleting the scans row is enough, as its sources and file go with it by cascade. An unknown id
// deletes nothing, still commits, and gives false.
base::Result<bool> Store::remove(int64_t id) {
  std::lock_guard lock(mu_);
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return base::fail(failure(tx.error()));
  auto st = db_.prepare("DELETE FROM scans WHERE id = ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, id);
  if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  bool removed = db_.changes() > 0;
  if (auto r = tx->commit(); !r) return base::fail(failure(r.error()));
  // Best-effort: if this vacuum fails, the free pages go at the next one.
  if (removed) (void)db_.exec("PRAGMA incremental_vacuum");
  return removed;
}

// SQLite answers with one row when all is well and otherwise with a row for each problem it
// reports, which are joined by line breaks.
base::Result<std::string> Store::integrityCheck() const {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("PRAGMA integrity_check");
  if (!st) return base::fail(failure(st.error()));
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(failure(row.error()));
    if (!*row) break;
    if (!out.empty()) out += "\n";
    out += st->text(0);
  }
  return out;
}

base::Result<NewScan> packUnlessKept(const Store& store, const inventory::Inventory& inv) {
  // A scan of a collection that no kept scan has is new: packed in one pass
  // (the store still tells a copy by its digest).
  auto maybe = store.mayHold(inv);
  if (!maybe) return base::fail(maybe.error());
  if (!*maybe) {
    auto packed = packScan(inv);
    if (!packed) return base::fail(base::Error::wrap("pack the scan", packed.error()));
    return NewScan{std::move(*packed), 0};
  }
  auto hashed = hashScan(inv);
  if (!hashed) return base::fail(base::Error::wrap("pack the scan", hashed.error()));
  auto kept = store.keptAs(hashed->digest);
  if (!kept) return base::fail(kept.error());
  if (*kept) return NewScan{std::nullopt, **kept};
  auto packed = packScan(inv, &*hashed);
  if (!packed) return base::fail(base::Error::wrap("pack the scan", packed.error()));
  return NewScan{std::move(*packed), 0};
}

}  // namespace km::plus::history

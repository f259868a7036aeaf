#include "plus/schedules/schedule_store.hpp"

#include <boost/json.hpp>

namespace km::plus::schedules {

namespace {

using history::sqlite::Statement;

constexpr const char* kColumns =
    "server, username, fingerprint, every, hour, minute, weekday, paused, workbook, scan_file, folder, "
    "last_run, last_error, last_vms, last_hosts, last_scan, notify, owner, sources";

// The other vCenters as a JSON array of {"server", "username", "fingerprint"};
// "" for none.
std::string storedSources(const std::vector<ScheduleSource>& list) {
  if (list.empty()) return {};
  boost::json::array a;
  for (const ScheduleSource& src : list)
    a.push_back(boost::json::object{
        {"server", src.server}, {"username", src.username}, {"fingerprint", src.fingerprint}});
  return boost::json::serialize(a);
}
std::vector<ScheduleSource> parseStoredSources(std::string_view text) {
  std::vector<ScheduleSource> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  auto str = [](const boost::json::object& o, std::string_view key) {
    const boost::json::value* m = o.if_contains(key);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  for (const boost::json::value& e : v.as_array())
    if (const boost::json::object* o = e.if_object())
      out.push_back({str(*o, "server"), str(*o, "username"), str(*o, "fingerprint")});
  return out;
}

// Binds the columns of kColumns from parameter `first` on.
void bindSchedule(Statement& st, int first, const Schedule& s) {
  int i = first;
  for (std::string_view text : {std::string_view(s.server), std::string_view(s.username),
                                std::string_view(s.fingerprint), everyText(s.every)})
    st.bind(i++, text);
  for (int64_t n : {int64_t{s.hour}, int64_t{s.minute}, int64_t{s.weekday}, int64_t{s.paused},
                    int64_t{s.workbook}, int64_t{s.scanFile}})
    st.bind(i++, n);
  st.bind(i++, s.folder);
  st.bind(i++, s.lastRun.isZero() ? std::string() : s.lastRun.rfc3339());
  st.bind(i++, s.lastError);
  for (int64_t n : {s.lastVms, s.lastHosts, s.lastScan}) st.bind(i++, n);
  st.bind(i++, notify::storedTargets(s.notify));
  st.bind(i++, s.owner);
  st.bind(i++, storedSources(s.sources));
}

Schedule readSchedule(const Statement& st) {
  Schedule s;
  int i = 0;
  s.id = st.i64(i++);
  s.server = st.text(i++);
  s.username = st.text(i++);
  s.fingerprint = st.text(i++);
  s.every = parseEvery(st.text(i++)).value_or(Every::Daily);
  s.hour = static_cast<int>(st.i64(i++));
  s.minute = static_cast<int>(st.i64(i++));
  s.weekday = static_cast<int>(st.i64(i++));
  s.paused = st.i64(i++) != 0;
  s.workbook = st.i64(i++) != 0;
  s.scanFile = st.i64(i++) != 0;
  s.folder = st.text(i++);
  if (auto t = base::Time::parseRFC3339(st.text(i++))) s.lastRun = *t;
  s.lastError = st.text(i++);
  s.lastVms = st.i64(i++);
  s.lastHosts = st.i64(i++);
  s.lastScan = st.i64(i++);
  s.notify = notify::parseStoredTargets(st.text(i++));
  s.owner = st.text(i++);
  s.sources = parseStoredSources(st.text(i++));
  return s;
}

}  // namespace

base::Result<std::unique_ptr<ScheduleStore>> ScheduleStore::open(const std::string& path, int busyTimeoutMs) {
  auto db = history::sqlite::Database::open(path, false, busyTimeoutMs);
  if (!db) return base::fail(base::Error::wrap(path, db.error()));
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<ScheduleStore>(new ScheduleStore(path, std::move(*db)));
}

base::Error ScheduleStore::failure(const base::Error& err) const { return base::Error::wrap(path_, err); }

base::Result<std::vector<Schedule>> ScheduleStore::list() const {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT id, ") + kColumns + " FROM schedules ORDER BY id");
  if (!st) return base::fail(failure(st.error()));
  std::vector<Schedule> out;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(failure(row.error()));
    if (!*row) break;
    out.push_back(readSchedule(*st));
  }
  return out;
}

base::Status ScheduleStore::save(Schedule& s) {
  std::lock_guard lock(mu_);
  auto tx = history::sqlite::Transaction::begin(db_);
  if (!tx) return base::fail(failure(tx.error()));
  if (s.id == 0) {
    auto st = db_.prepare(std::string("INSERT INTO schedules (") + kColumns +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(failure(st.error()));
    bindSchedule(*st, 1, s);
    if (auto r = st->run(); !r) return base::fail(failure(r.error()));
    s.id = db_.lastInsertId();
  } else {
    auto st = db_.prepare(std::string("REPLACE INTO schedules (id, ") + kColumns +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(failure(st.error()));
    st->bind(1, s.id);
    bindSchedule(*st, 2, s);
    if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  }
  if (auto r = tx->commit(); !r) return base::fail(failure(r.error()));
  return {};
}

base::Result<bool> ScheduleStore::remove(int64_t id) {
  std::lock_guard lock(mu_);
  auto tx = history::sqlite::Transaction::begin(db_);
  if (!tx) return base::fail(failure(tx.error()));
  auto st = db_.prepare("DELETE FROM schedules WHERE id = ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, id);
  if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  // The count is read straight after the DELETE. An unknown id gives false, not an error.
  const bool removed = db_.changes() > 0;
  if (auto r = tx->commit(); !r) return base::fail(failure(r.error()));
  return removed;
}

}  // namespace km::plus::schedules

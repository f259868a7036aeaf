#include "plus/activity/activity_log.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "plus/history/sqlite.hpp"

namespace km::plus::activity {

namespace {

constexpr int64_t kDay = 86400 * base::kSecond;

// Entries written between two prunings of the table.
constexpr int kPruneEvery = 100;

}  // namespace

bool changesReport(std::string_view a) {
  static constexpr std::array kShared = {
      action::kConnect,      action::kRefresh,         action::kOpenScan,
      action::kOpenDemo,     action::kCloseScan,       action::kAddSource,
      action::kRemoveSource, action::kStartComparison, action::kEndComparison};
  return std::find(kShared.begin(), kShared.end(), a) != kShared.end();
}

struct ActivityLog::Db {
  Db(std::string p, int64_t days, history::sqlite::Database d)
      : path(std::move(p)), keepDays(days), db(std::move(d)) {}

  std::string path;
  int64_t keepDays = 0;
  // The worker writes, a page reads: one statement at a time.
  mutable std::mutex mu;
  mutable history::sqlite::Database db;
  int sincePrune = kPruneEvery;  // prune at the first write

  base::Status write(const std::vector<Entry>& entries, base::Time now) {
    std::lock_guard lock(mu);
    auto tx = history::sqlite::Transaction::begin(db);
    if (!tx) return base::fail(tx.error());
    auto insert =
        db.prepare("INSERT INTO activity (at, at_text, account, action, detail) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return base::fail(insert.error());
    for (const Entry& e : entries) {
      insert->reset();
      insert->bind(1, e.at.unixNanos())
          .bind(2, e.at.rfc3339())
          .bind(3, e.account)
          .bind(4, e.action)
          .bind(5, e.detail);
      if (auto st = insert->run(); !st) return st;
    }
    sincePrune += static_cast<int>(entries.size());
    if (sincePrune >= kPruneEvery) {
      if (auto st = prune(now); !st) return st;
      sincePrune = 0;
    }
    return tx->commit();
  }

  base::Status prune(base::Time now) {
    const int64_t nowNs = now.unixNanos();
    const int64_t since =
        nowNs < 0 || keepDays > nowNs / kDay ? std::numeric_limits<int64_t>::min() : nowNs - keepDays * kDay;
    auto byAge = db.prepare("DELETE FROM activity WHERE at < ?");
    if (!byAge) return base::fail(byAge.error());
    byAge->bind(1, since);
    if (auto st = byAge->run(); !st) return st;
    auto byCount = db.prepare(
        "DELETE FROM activity WHERE id IN (SELECT id FROM activity ORDER BY id DESC LIMIT -1 OFFSET ?)");
    if (!byCount) return base::fail(byCount.error());
    byCount->bind(1, kMaxKept);
    return byCount->run();
  }

  base::Result<std::vector<Entry>> newest(size_t limit) const {
    std::lock_guard lock(mu);
    auto st = db.prepare("SELECT at_text, account, action, detail FROM activity ORDER BY id DESC LIMIT ?");
    if (!st) return base::fail(st.error());
    st->bind(1, static_cast<int64_t>(limit));
    std::vector<Entry> out;
    for (;;) {
      auto row = st->step();
      if (!row) return base::fail(row.error());
      if (!*row) break;
      Entry e;
      auto at = base::Time::parseRFC3339(st->text(0));
      if (at) e.at = *at;
      e.account = st->text(1);
      e.action = st->text(2);
      e.detail = st->text(3);
      out.push_back(std::move(e));
    }
    return out;
  }
};

ActivityLog::ActivityLog(log::Logger logger, std::function<base::Time()> clock)
    : logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : std::function<base::Time()>([] { return base::Time::nowLocal(); })) {
  worker_ = std::thread([this] { run(); });
}

ActivityLog::~ActivityLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

base::Status ActivityLog::attach(const std::string& path, int64_t keepDays) {
  auto db = history::sqlite::Database::open(path, false, 5000);
  if (!db) {
    logger_.warn("team activity is not kept in the history", {{"err", db.error().message()}});
    return base::fail(base::Error::wrap(path, db.error()));
  }
  auto d = std::make_shared<Db>(path, keepDays, std::move(*db));
  {
    std::lock_guard lock(mu_);
    db_ = std::move(d);
    // What was recorded before goes into the database too.
    waiting_.assign(recent_.begin(), recent_.end());
  }
  wake_.notify_one();
  return {};
}

void ActivityLog::useLogger(log::Logger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

void ActivityLog::record(std::string_view account, std::string_view action, std::string_view detail) {
  Entry e;
  e.at = clock_();
  e.account = account;
  e.action = action;
  e.detail = detail;
  {
    // Under the lock, so the server log and the seq give the same order.
    std::lock_guard lock(mu_);
    logger_.info("activity", {{"user", e.account.empty() ? std::string("(local)") : e.account},
                              {"action", e.action},
                              {"detail", e.detail}});
    e.seq = ++seq_;
    if (changesReport(action)) lastReportAccount_ = e.account;
    recent_.push_back(e);
    if (recent_.size() > kRecent) recent_.pop_front();
    if (db_) {
      if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
      waiting_.push_back(std::move(e));
    }
  }
  wake_.notify_one();
}

std::vector<Entry> ActivityLog::since(int64_t seq) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : recent_)
    if (e.seq > seq) out.push_back(e);
  return out;
}

int64_t ActivityLog::last() const {
  std::lock_guard lock(mu_);
  return seq_;
}

std::string ActivityLog::lastReportAccount() const {
  std::lock_guard lock(mu_);
  return lastReportAccount_;
}

bool ActivityLog::persistent() const {
  std::lock_guard lock(mu_);
  return db_ != nullptr;
}

base::Result<std::vector<Entry>> ActivityLog::newest(size_t limit) const {
  std::shared_ptr<Db> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
    if (!db) {
      std::vector<Entry> out;
      for (auto it = recent_.rbegin(); it != recent_.rend() && out.size() < limit; ++it) out.push_back(*it);
      return out;
    }
  }
  return db->newest(limit);
}

void ActivityLog::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return waiting_.empty() && !busy_; });
}

void ActivityLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) {
      if (stopping_) return;
      continue;
    }
    writeLocked(lock);
  }
}

void ActivityLog::writeLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<Entry> batch(std::make_move_iterator(waiting_.begin()),
                           std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  busy_ = true;
  std::shared_ptr<Db> db = db_;
  lock.unlock();
  base::Status st = db ? db->write(batch, clock_()) : base::Status{};
  lock.lock();
  busy_ = false;
  if (!st) {
    // One warning; the log goes on in memory and in the server log.
    logger_.warn("team activity is no longer kept in the history", {{"err", st.error().message()}});
    db_.reset();
    waiting_.clear();
  }
  idle_.notify_all();
}

}  // namespace km::plus::activity

#include "plus/history/keeper.hpp"

#include <chrono>

#include "plus/history/history_feature.hpp"
#include "plus/history/sqlite.hpp"
#include "plus/sources/combine.hpp"

namespace km::plus::history {

Keeper::Keeper(const std::string& path, Retention retention, log::Logger logger)
    : path_(path), retention_(retention), logger_(std::move(logger)) {
  auto store = Store::open(path, retention);
  if (store) {
    store_ = std::shared_ptr<Store>(std::move(*store));
  } else if (base::is(store.error(), sqlite::errBusy)) {
    reopen_ = true;  // tried again before the next scan is stored
    logger_.warn("scan history: the database is locked by another program; trying again",
                 {{"err", store.error().message()}});
  } else {
    turnOff(store.error());
  }
  worker_ = std::thread([this] { run(); });
}

void Keeper::reopenLocked() const {
  if (!reopen_ || store_) return;
  auto store = Store::open(path_, retention_);
  if (store) {
    store_ = std::shared_ptr<Store>(std::move(*store));
    reopen_ = false;
  } else if (!base::is(store.error(), sqlite::errBusy)) {
    reopen_ = false;
    offReason_ = store.error().message();
    logger_.warn("scan history is off: scans are not kept", {{"err", offReason_}});
  }
}

Keeper::~Keeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

std::shared_ptr<Store> Keeper::store() const {
  std::lock_guard lock(mu_);
  reopenLocked();
  return store_;
}

std::string Keeper::offReason() const {
  std::lock_guard lock(mu_);
  reopenLocked();
  if (reopen_) return "the database is locked by another program; trying again";
  return offReason_;
}

void Keeper::turnOff(const base::Error& err) {
  if (base::is(err, sqlite::errBusy)) return;  // a lock passes; the next use tries again
  {
    std::lock_guard lock(mu_);
    if (!offReason_.empty()) return;
    offReason_ = err.message();
    store_.reset();
  }
  logger_.warn("scan history is off: scans are not kept", {{"err", err.message()}});
}

void Keeper::submit(std::shared_ptr<const report::Index> ix, bool demo, std::string by) {
  {
    std::lock_guard lock(mu_);
    if ((!store_ && !reopen_) || stopping_) return;
    if (waiting_.size() >= kMaxWaiting) {
      waiting_.pop_front();
      logger_.warn("scan history: too many scans waiting; the oldest waiting one is not kept");
    }
    waiting_.push_back({std::move(ix), demo, std::move(by)});
  }
  wake_.notify_one();
}

void Keeper::drain() {
  std::unique_lock lock(mu_);
  // busy_ covers the scan that the worker has already taken out of the queue but not finished.
  idle_.wait(lock, [&] { return waiting_.empty() && !busy_; });
}

int64_t Keeper::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(waiting_.size()) + (busy_ ? 1 : 0);
}

int64_t Keeper::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

int64_t Keeper::lastAdded() const {
  std::lock_guard lock(mu_);
  return lastAdded_;
}

void Keeper::touch() {
  std::lock_guard lock(mu_);
  ++generation_;
}

void Keeper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) break;  // stopping, nothing left
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    if (auto kept = keepSources(*next.ix, next.demo, false, next.by); !kept && store())
      logger_.warn("scan history: the scan was not kept", {{"err", kept.error().message()}});
    next.ix.reset();  // a whole inventory: let it go before waiting again
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  idle_.notify_all();
}

base::Result<KeepResult> Keeper::keepNow(const report::Index& ix, const std::string& by) {
  return keepSources(ix, true, true, by);
}

base::Result<KeepResult> Keeper::keepSources(const report::Index& ix, bool demo, bool force,
                                             const std::string& by) {
  const inventory::Inventory& inv = ix.inventory();
  // A single scan is its vCenter's collection as it is; a combined one is
  // split back into the scans of its sources.
  std::vector<std::shared_ptr<const report::Index>> parts;
  if (!inv.Sources.empty()) {
    for (const sources::Part& p : sources::split(inv))
      parts.push_back(std::make_shared<const report::Index>(
          std::make_shared<const inventory::Inventory>(sources::standalone(*p)), ix.now()));
  }
  KeepResult last{KeepOutcome::AlreadyKept, 0};
  bool any = false;
  for (size_t i = 0; i < std::max<size_t>(parts.size(), 1); ++i) {
    const report::Index& one = parts.empty() ? ix : *parts[i];
    const inventory::Source& s = one.inventory().Source;
    if (!force && ((s.Kind == inventory::kSourceDemo && !demo) || listingPending(one.inventory()))) continue;
    std::pair<std::string, int64_t> collection{s.OriginKey(), s.CollectedAt.unixNanos()};
    {
      std::lock_guard lock(mu_);
      if (!force && handled_.contains(collection)) continue;
    }
    auto kept = keepOne(one, by);
    if (!kept) return kept;
    {
      std::lock_guard lock(mu_);
      handled_.insert(std::move(collection));
    }
    if (!any || kept->outcome == KeepOutcome::Added) last = *kept;
    any = true;
  }
  return last;
}

base::Result<KeepResult> Keeper::keepOne(const report::Index& ix, const std::string& by) {
  auto store = this->store();
  if (!store) return base::fail("history is off: " + offReason());
  auto packed = packUnlessKept(*store, ix.inventory());
  if (!packed) return base::fail(packed.error());
  if (!packed->scan) return KeepResult{KeepOutcome::AlreadyKept, packed->keptAs};
  ScanInfo info = describeScan(ix, packed->scan->plainBytes);
  info.keptBy = by;
  auto kept = store->keep(info, *packed->scan, base::Time::now());
  // Another program holding the database for longer than the busy wait (a
  // backup, an sqlite3 shell) is let go of sooner or later: wait and retry.
  for (int attempt = 1; !kept && base::is(kept.error(), sqlite::errBusy) && attempt < kLockedAttempts;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
    kept = store->keep(info, *packed->scan, base::Time::now());
  }
  if (!kept) {
    turnOff(kept.error());
    return kept;
  }
  if (kept->outcome == KeepOutcome::Added) {
    std::lock_guard lock(mu_);
    ++generation_;
    lastAdded_ = kept->id;
  }
  logger_.debug("scan history", {{"server", info.server},
                                 {"id", kept->id},
                                 {"outcome", kept->outcome == KeepOutcome::Added         ? "kept"
                                             : kept->outcome == KeepOutcome::AlreadyKept ? "already kept"
                                                                                         : "too old"}});
  return kept;
}

}  // namespace km::plus::history

#pragma once
// Keeping scans in the history without delaying anyone: a scan handed over
// is packed and stored on a task of the keeper's own, in the order given.
// When the database cannot be opened or fails later, the keeper logs one
// warning that names the file and goes on without history; nothing that
// shows a scan ever waits for it or fails because of it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "log/logger.hpp"
#include "plus/history/store.hpp"
#include "report/index.hpp"

namespace km::plus::history {

class Keeper {
 public:
  // Scans waiting to be stored; beyond this the oldest waiting one is dropped.
  static constexpr size_t kMaxWaiting = 8;

  // Opens the store at `path`; on failure the keeper runs without one.
  Keeper(const std::string& path, Retention retention, log::Logger logger);
  ~Keeper();  // stores what is waiting, then stops
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The store, or null when history is off.
  std::shared_ptr<Store> store() const;
  const std::string& path() const { return path_; }
  // Why history is off ("" while it is on).
  std::string offReason() const;

  // Queues the scan of `ix` and returns at once. What is kept is each
  // vCenter's collection, once: every source of a combined scan on its own,
  // as that vCenter's scan alone, after its datastore files were listed and
  // only if that collection was not handed over before (so a report rebuilt
  // after removing a source, or a kept scan opened again, keeps nothing
  // new). A demo source only when `demo` (the user asked for it).
  // `by`: the account it is kept for (the one that showed it), "" for none.
  void submit(std::shared_ptr<const report::Index> ix, bool demo = false, std::string by = {});
  // Stores the scan of `ix` now, on the caller's task (which must be one of
  // its own, never one that answers a request): each source of a combined
  // scan on its own, the result that of the last one.
  base::Result<KeepResult> keepNow(const report::Index& ix, const std::string& by = {});
  // Waits until every scan handed over so far has been dealt with.
  void drain();
  // Scans handed over and not yet stored.
  int64_t waiting() const;
  // Grows by one whenever a scan was added or removed (clients poll it).
  int64_t generation() const;
  // The id of the scan most recently added by submit, 0 before.
  int64_t lastAdded() const;
  // A change made through the store (a removal) that clients should see.
  void touch();

  // Turns history off after a store failure: one warning, then silence. A
  // lock held by another program passes and turns nothing off.
  void turnOff(const base::Error& err);

  // Attempts of one scan while the database stays locked.
  static constexpr int kLockedAttempts = 4;

 private:
  struct Waiting {
    std::shared_ptr<const report::Index> ix;
    bool demo = false;
    std::string by;
  };
  void run();
  // Opens the store once more if the database was locked at start; under mu_.
  void reopenLocked() const;
  // Keeps the collections of `ix` that are due (see submit); `force` keeps
  // each whatever it is and whenever it was handed over before.
  base::Result<KeepResult> keepSources(const report::Index& ix, bool demo, bool force, const std::string& by);
  base::Result<KeepResult> keepOne(const report::Index& ix, const std::string& by);

  std::string path_;
  Retention retention_;
  log::Logger logger_;
  mutable bool reopen_ = false;  // the database was locked at start
  mutable std::mutex mu_;
  std::condition_variable wake_, idle_;
  mutable std::shared_ptr<Store> store_;
  mutable std::string offReason_;
  std::deque<Waiting> waiting_;
  // The collections handed over and dealt with: (origin key, collection time).
  std::set<std::pair<std::string, int64_t>> handled_;
  bool busy_ = false;
  bool stopping_ = false;
  int64_t generation_ = 0;
  int64_t lastAdded_ = 0;
  std::thread worker_;
};

}  // namespace km::plus::history

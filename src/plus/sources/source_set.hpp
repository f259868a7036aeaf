#pragma once
// The sources of the report beyond the one the core loaded: vCenters added
// with their own live session, and saved scans. The core's inventory (itself
// one source, or a combined scan file of several) comes first; the added
// sources follow in the order they were added. Every build asks `combine`
// for the inventory to show and `combinedReport` for its report.
//
// Thread safety: every member may be called from any thread; scans and
// log-outs run without the lock held.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "edition/credentials.hpp"
#include "edition/host.hpp"
#include "edition/session.hpp"
#include "log/logger.hpp"
#include "plus/sources/combine.hpp"
#include "report/model.hpp"

namespace km::plus::sources {

// One line of the sources list, as the client shows it.
struct SourceInfo {
  std::string origin;  // the origin key
  std::string server;
  std::string kind;
  base::Time collectedAt;
  int64_t vms = 0;  // templates not counted
  int64_t hosts = 0;
  bool live = false;     // has a session of its own that a refresh rescans
  bool primary = false;  // part of what the core loaded
  std::string note;      // why its data may be old, or empty
  // Why its last rescan failed, and when; its data is then the scan before.
  std::optional<base::Error> failure;
  base::Time failedAt;
};

// `certificate` writes the refused certificate of a failure, if any.
void writeJSON(base::JsonWriter& w, const SourceInfo& s,
               const std::function<edition::JsonValue(const base::Error&)>& certificate = {});

class SourceSet {
 public:
  explicit SourceSet(log::Logger log = {});
  ~SourceSet();
  SourceSet(const SourceSet&) = delete;
  SourceSet& operator=(const SourceSet&) = delete;

  // Where the set logs; set once, before the set is shared.
  void useLog(log::Logger log) { log_ = std::move(log); }
  // How a failure reads in a note (its message when not set), and the clock
  // of the failures; set once, before the set is shared.
  void useReason(std::function<std::string(const base::Error&)> reason) { reason_ = std::move(reason); }
  void useClock(std::function<base::Time()> now) { now_ = std::move(now); }

  // Adds a source next to `loaded` (the core's inventory). Refused when it is
  // already in the report or the report is full; the session is then the
  // caller's to close.
  base::Status add(const edition::InventoryPtr& loaded, Part part, edition::SessionPtr session,
                   edition::Credentials signIn = {});
  // Adds every source of a scan file (single or combined), all or none.
  base::Status addScan(const edition::InventoryPtr& loaded, const inventory::Inventory& scan);
  // Removes the source with that origin key; a source of the loaded
  // inventory is hidden instead. The last shown source cannot be removed.
  base::Status remove(const edition::InventoryPtr& loaded, const std::string& origin);
  // Whether a source of that server name (any letter case) is shown.
  bool hasServer(const edition::InventoryPtr& loaded, std::string_view server) const;

  // Scans every added live source again; a failure marks only its source,
  // which keeps its last data. `refused` may turn a failure into the error
  // to keep (it offers a refused certificate to the user).
  void rescan(const base::Context& ctx,
              const std::function<base::Error(const std::string& server, base::Error)>& refused = {});
  // The loaded inventory's own live source failed to rescan (`failure`), or
  // rescanned (none): marks or clears it.
  void markLoaded(const edition::InventoryPtr& loaded, std::optional<base::Error> failure);
  // What signed in to the added live source of that origin key, or none.
  std::optional<edition::Credentials> signInOf(const std::string& origin) const;
  // Puts a new session and its scan in place of an added live source's
  // (after its new certificate was trusted); the old session is logged out.
  base::Status replace(const std::string& origin, Part part, edition::SessionPtr session,
                       edition::Credentials signIn);
  // Marks an added source as failed with `err`.
  void markFailed(const std::string& origin, base::Error err);
  // Logs out of every added session and forgets everything.
  void clear(const base::Context& ctx);

  // The inventory to show for `loaded`, or nullptr when nothing is added
  // or hidden and `loaded` is a single scan.
  edition::InventoryPtr combine(const edition::InventoryPtr& loaded);
  // The report of the inventory that `combine` returned last, or nullptr.
  std::shared_ptr<report::Report> combinedReport(const edition::InventoryPtr& inventory,
                                                 const base::Time& asOf);

  std::vector<SourceInfo> list(const edition::InventoryPtr& loaded) const;

 private:
  struct Failure {
    base::Time at;
    base::Error error;
  };
  struct Added {
    Part part;
    edition::SessionPtr session;
    std::string note;
    std::optional<Failure> failure;
    // Kept in memory only, to sign in again once a new certificate of the
    // server is trusted.
    edition::Credentials signIn;
  };
  // The note of a source that could not be rescanned.
  std::string failureNote(const Failure& f, const Part& p) const;
  // The parts shown for `loaded`, in order, with the added ones that are
  // not among the loaded inventory's own.
  std::vector<Part> shownLocked(const edition::InventoryPtr& loaded) const;
  std::vector<Part> loadedParts(const edition::InventoryPtr& loaded) const;
  // Whether the source of that key is shown from the loaded inventory (one
  // of `own`, not removed) rather than from an added copy.
  bool shownFromLoaded(const std::vector<Part>& own, std::string_view key) const;

  log::Logger log_;
  std::function<std::string(const base::Error&)> reason_;
  std::function<base::Time()> now_;
  mutable std::mutex mu_;
  // Failures of the loaded inventory's own sources, by origin key, while it
  // stays loaded.
  edition::InventoryPtr failedOf_;
  std::map<std::string, Failure, std::less<>> loadedFailures_;
  std::vector<Added> added_;
  std::set<std::string, std::less<>> hidden_;  // origin keys of loaded sources
  // What the last combine gave, for the report of that inventory.
  edition::InventoryPtr lastCombined_;
  std::vector<Part> lastParts_;
  // split() of the loaded inventory, kept while it stays loaded.
  mutable edition::InventoryPtr splitOf_;
  mutable std::vector<Part> splitParts_;
};

}  // namespace km::plus::sources

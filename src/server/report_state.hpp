#pragma once
// The current inventory, the inventory it shows (an extension may combine it
// with others), the report built from that and the report's revision, with
// the views a background listing is still filling in. Loads, rebuilds and
// swaps build the new report outside the readers' lock and free the replaced
// one after it.
//
// Locks: `buildMu_` serialises builds and swaps and is always taken before
// `mu_`; `mu_` guards the inventories, the report, the revision and the
// pending views and is held only to copy or swap them. The callbacks that a
// swap runs "under the lock" run with `mu_` held and may take only the live
// scan's lock (LiveScan), never this one again. An inventory and a report
// never change once built, so requests share them without locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "edition/edition.hpp"
#include "inventory/records.hpp"
#include "report/model.hpp"
#include "server/http.hpp"

namespace km::server {

using InventoryPtr = std::shared_ptr<const inventory::Inventory>;
using ReportPtr = std::shared_ptr<const report::Report>;

// The report builder, called outside the readers' lock. The report is the
// builder's own until an extension has added to it.
using ReportBuilder =
    std::function<std::shared_ptr<report::Report>(const InventoryPtr& inv, const base::Time& asOf)>;
// The engine's own builder (report::Build).
ReportBuilder engineBuilder();

class ReportState {
 public:
  // `ext` (may be null) combines, builds and adds to reports and is reset on
  // unload; `now` is the time a report is built as of when its inventory has
  // none.
  ReportState(edition::Extension* ext, std::function<base::Time()> now);

  // What the client is shown, read in one step.
  struct Shown {
    InventoryPtr inventory;
    ReportPtr report;
    uint64_t revision = 0;
  };
  // `alsoRead` runs while the lock is held, for what must be read with them.
  Shown shown(const std::function<void()>& alsoRead = {}) const;
  // The shown inventory and the report, or nothing after answering 409.
  std::optional<std::pair<InventoryPtr, ReportPtr>> loadedOr409(http::ResponseWriter& w) const;
  // The current inventory as loaded (before an extension combined it).
  InventoryPtr inventory() const;
  uint64_t revision() const;
  // The views a background listing is filling in for the current inventory.
  std::optional<std::vector<std::string>> pending() const;

  // Replaces the report builder (tests).
  void setBuilder(ReportBuilder b);

  // Builds the report for `inv` and makes it current unless `admit`, run
  // under the lock, refuses. The pending views end. True when loaded.
  bool load(InventoryPtr inv, const std::function<bool()>& admit);
  // No inventory, no report; the extension is reset.
  void unload();
  // Builds the report again from the current inventory; false when none.
  bool rebuild();
  // Replaces `current` by `next` if `current` is still the current inventory
  // and `wanted()` (asked under the build lock) still holds; the pending views
  // end and `underLock` runs under the lock. True when replaced.
  bool swapIfCurrent(const InventoryPtr& current, InventoryPtr next, const std::function<bool()>& wanted,
                     const std::function<void()>& underLock);

  // Marks `views` pending while `current` is the current inventory and
  // `admit`, run under the lock, agrees. True when marked.
  bool startPending(const InventoryPtr& current, std::vector<std::string> views,
                    const std::function<bool()>& admit);
  // Ends the pending views when `stop`, run under the lock, says so.
  bool stopPending(const std::function<bool()>& stop);
  // Ends the pending views of `current` if it is still current, running
  // `underLock` then.
  void stopPendingOf(const InventoryPtr& current, const std::function<void()>& underLock);

 private:
  // The report and the shown inventory for an inventory (build lock held).
  std::pair<ReportPtr, InventoryPtr> build(const InventoryPtr& inv);
  // Frees what a swap replaced, after `mu_` is released; the memory goes
  // back to the system once nothing else holds it.
  static void releaseReplaced(InventoryPtr& inventory, InventoryPtr& shownInv, ReportPtr& report);

  edition::Extension* ext_;
  std::function<base::Time()> now_;
  std::mutex buildMu_;
  ReportBuilder builder_;
  mutable std::shared_mutex mu_;
  InventoryPtr inv_;
  InventoryPtr shown_;
  ReportPtr rep_;
  uint64_t rev_ = 0;
  std::optional<std::vector<std::string>> pending_;
};

}  // namespace km::server

/*
 * Builds a report from an inventory and publishes the two together for requests to read. load,
 * rebuild and swapIfCurrent share build(), which lets the extension combine inventories, then
 * builds the report, then lets the extension add to it; the results are exchanged under `mu_` and
 * the revision goes up. Readers copy the pointers under a shared lock and work on their copies, so
 * a replaced report lives until its last reader drops it. Starting or stopping pending views
 * leaves the revision alone.
 */
#include "server/report_state.hpp"

#include "base/memory.hpp"
#include "server/respond.hpp"

namespace km::server {

ReportState::ReportState(edition::Extension* ext, std::function<base::Time()> now)
    : ext_(ext), now_(std::move(now)), builder_(engineBuilder()) {}

// Waits for a build in progress, which therefore finishes with the builder it started with.
void ReportState::setBuilder(ReportBuilder b) {
  std::lock_guard lk(buildMu_);
  builder_ = std::move(b);
}

std::pair<ReportPtr, InventoryPtr> ReportState::build(const InventoryPtr& inventory) {
  // Stays the same pointer unless the extension combines, so comparing it with `inventory` below
  // tells whether that happened.
  InventoryPtr shownInv = inventory;
  if (auto* c = dynamic_cast<edition::Combiner*>(ext_))
    if (auto combined = c->combine(inventory)) shownInv = std::move(combined);
  base::Time asOf = shownInv->AsOf(now_());
  std::shared_ptr<report::Report> built;
  // The extension's own report is asked for only after a real combination. If it returns null, the
  // ordinary builder steps in.
  if (auto* rc = dynamic_cast<edition::ReportCombiner*>(ext_); rc && shownInv != inventory)
    built = rc->combinedReport(shownInv, asOf);
  if (!built) built = builder_(shownInv, asOf);
  if (ext_ && built) ext_->augment(*built, *shownInv);
  return {std::move(built), std::move(shownInv)};
}

bool ReportState::load(InventoryPtr inventory, const std::function<bool()>& admit) {
  std::lock_guard b(buildMu_);
  // Built before `admit` is asked: a refused load costs a whole build but leaves the state and the
  // revision untouched.
  auto [report, shownInv] = build(inventory);
  // The inventory and report replaced here are freed after `mu_` is released:
  // for a large estate that takes most of a second, and readers must not wait.
  InventoryPtr oldInv, oldShown;
  ReportPtr oldRep;
  {
    std::unique_lock lk(mu_);
    // Asked under the same exclusive lock as the exchange, so nothing guarded by `mu_` can change
    // between the answer and the swap.
    if (admit && !admit()) return false;
    oldInv = std::exchange(inv_, base::returnedWhenReleased(std::move(inventory)));
    oldShown = std::exchange(shown_, base::returnedWhenReleased(std::move(shownInv)));
    oldRep = std::exchange(rep_, base::returnedWhenReleased(std::move(report)));
    ++rev_;
    pending_.reset();
  }
  releaseReplaced(oldInv, oldShown, oldRep);
  return true;
}

void ReportState::releaseReplaced(InventoryPtr& inventory, InventoryPtr& shownInv, ReportPtr& report) {
  // Each was stored to return its memory to the system once its last copy
  // goes: here, or in a request still reading it.
  report.reset();
  shownInv.reset();
  inventory.reset();
}

void ReportState::unload() {
  std::lock_guard b(buildMu_);
  InventoryPtr oldInv, oldShown;
  ReportPtr oldRep;  // freed after `mu_` is released, as in load
  {
    std::unique_lock lk(mu_);
    oldInv = std::move(inv_);
    oldShown = std::move(shown_);
    oldRep = std::move(rep_);
    // Goes up even when nothing was loaded.
    ++rev_;
  }
  // Runs with `mu_` released but the build lock still held, so no build is using the extension
  // while it is reset.
  if (ext_) ext_->reset();
  releaseReplaced(oldInv, oldShown, oldRep);
}

bool ReportState::rebuild() {
  std::lock_guard b(buildMu_);
  InventoryPtr current;
  {
    std::shared_lock lk(mu_);
    current = inv_;
  }
  if (!current) return false;
  auto [report, shownInv] = build(current);
  // `none` fills the inventory's place in releaseReplaced: a rebuild keeps the loaded inventory.
  InventoryPtr none, oldShown;
  ReportPtr oldRep;  // freed after `mu_` is released, as in load
  {
    std::unique_lock lk(mu_);
    if (inv_ != current) return true;  // replaced meanwhile: that load built its own report
    oldShown = std::exchange(shown_, base::returnedWhenReleased(std::move(shownInv)));
    oldRep = std::exchange(rep_, base::returnedWhenReleased(std::move(report)));
    ++rev_;
  }
  releaseReplaced(none, oldShown, oldRep);
  return true;
}

bool ReportState::swapIfCurrent(const InventoryPtr& current, InventoryPtr next,
                                const std::function<bool()>& wanted, const std::function<void()>& underLock) {
  std::lock_guard b(buildMu_);
  if (wanted && !wanted()) return false;
  {
    std::shared_lock lk(mu_);
    // Checked before the build, so a stale swap costs no build. It needs no second check
    // afterwards, because load, unload and this method, which are the writers of `inv_`, all hold
    // the build lock.
    if (inv_ != current) return false;
  }
  auto [report, shownInv] = build(next);
  InventoryPtr oldInv, oldShown;
  ReportPtr oldRep;  // freed after `mu_` is released: readers must not wait for it
  // Declared after the old pointers and so destroyed before them: they are freed once readers can
  // enter again.
  std::unique_lock lk(mu_);
  oldInv = std::exchange(inv_, base::returnedWhenReleased(std::move(next)));
  oldShown = std::exchange(shown_, base::returnedWhenReleased(std::move(shownInv)));
  oldRep = std::exchange(rep_, base::returnedWhenReleased(std::move(report)));
  pending_.reset();
  // Runs in the same exclusive section as the exchange, so a reader sees its effect and the new
  // report together.
  if (underLock) underLock();
  ++rev_;
  return true;
}

bool ReportState::startPending(const InventoryPtr& current, std::vector<std::string> views,
                               const std::function<bool()>& admit) {
  std::unique_lock lk(mu_);
  // The comparison keeps a listing begun for a replaced inventory from marking views on its
  // successor.
  if (current != inv_ || (admit && !admit())) return false;
  pending_ = std::move(views);
  return true;
}

bool ReportState::stopPending(const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  if (stop && !stop()) return false;
  pending_.reset();
  return true;
}

void ReportState::stopPendingOf(const InventoryPtr& current, const std::function<void()>& underLock) {
  std::unique_lock lk(mu_);
  // A listing that ends late must not clear the marks of a newer inventory; `underLock` is skipped
  // then too.
  if (inv_ != current) return;
  pending_.reset();
  if (underLock) underLock();
}

// The lock is shared, so several readers may run their `alsoRead` at the same time; it should only
// read.
ReportState::Shown ReportState::shown(const std::function<void()>& alsoRead) const {
  std::shared_lock lk(mu_);
  if (alsoRead) alsoRead();
  return {shown_, rep_, rev_};
}

// Both pointers come from one shown() call and so belong together; two separate reads could
// straddle a load.
std::optional<std::pair<InventoryPtr, ReportPtr>> ReportState::loadedOr409(http::ResponseWriter& w) const {
  Shown s = shown();
  if (!s.report) {
    writeError(w, 409, "no scan loaded");
    return std::nullopt;
  }
  return std::make_pair(std::move(s.inventory), std::move(s.report));
}

InventoryPtr ReportState::inventory() const {
  std::shared_lock lk(mu_);
  return inv_;
}

uint64_t ReportState::revision() const {
  std::shared_lock lk(mu_);
  return rev_;
}

std::optional<std::vector<std::string>> ReportState::pending() const {
  std::shared_lock lk(mu_);
  return pending_;
}

}  // namespace km::server

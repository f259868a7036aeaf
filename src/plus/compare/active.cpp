#include "plus/compare/active.hpp"

#include "plus/compare/views.hpp"
#include "report/findings.hpp"
#include "report/format.hpp"
#include "report/index.hpp"

namespace km::plus::compare {

// Replaces a running comparison; the counts go back to zero until the next augment.
void ActiveComparison::start(std::shared_ptr<const Baseline> baseline, std::string label) {
  std::lock_guard lock(mu_);
  baseline_ = std::move(baseline);
  label_ = std::move(label);
  counts_ = {};
}

bool ActiveComparison::end() {
  // Declared before the lock because locals are destroyed in reverse order.
  std::shared_ptr<const Baseline> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(baseline_);  // freed after the lock is released
  label_.clear();
  counts_ = {};
  return dropped != nullptr;
}

bool ActiveComparison::active() const {
  std::lock_guard lock(mu_);
  return baseline_ != nullptr;
}

base::Time ActiveComparison::since() const {
  std::lock_guard lock(mu_);
  return baseline_ ? baseline_->time() : base::Time();
}

void ActiveComparison::augment(report::Report& r, const inventory::Inventory& inventory) {
  std::shared_ptr<const Baseline> baseline;
  {
    std::lock_guard lock(mu_);
    baseline = baseline_;
  }
  if (!baseline) return;
  // The report's own findings when it has an index (every report the engine
  // builds); otherwise they are worked out here.
  Comparison c;
  ScanIndices scans{baseline->indexPtr(), r.index};
  if (!r.index || &r.index->inventory() != &inventory)
    scans.after = std::make_shared<const report::Index>(
        std::make_shared<const inventory::Inventory>(inventory), inventory.AsOf(base::Time::now()));
  c = compare(*baseline, inventory, report::findings(*scans.after));
  addViews(r, c, &scans);
  std::lock_guard lock(mu_);
  if (baseline_ == baseline) counts_ = c.counts();
}

void ActiveComparison::writeState(base::JsonWriter& w) const {
  std::lock_guard lock(mu_);
  w.beginObject();
  w.member("active", baseline_ != nullptr);
  if (baseline_) {
    w.member("label", label_);
    w.member("since", report::fmtTime(baseline_->time()));
    w.member("server", baseline_->scan().Source.Server);
    w.member("added", counts_.added);
    w.member("removed", counts_.removed);
    w.member("changed", counts_.changed);
    w.member("newFindings", counts_.newFindings);
    w.member("resolvedFindings", counts_.resolvedFindings);
  }
  w.endObject();
}

}  // namespace km::plus::compare

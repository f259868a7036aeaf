#pragma once
// The comparison the user has started: the earlier scan it compares with,
// and the counts of the last report it was applied to. While one is active,
// every report built gets the two comparison views; ending it (or clearing
// the report) drops them with the next build.
//
// augment and reset run under the server's build lock; start, end and
// writeState on request tasks, concurrently with them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "inventory/records.hpp"
#include "plus/compare/comparison.hpp"
#include "report/model.hpp"

namespace km::plus::compare {

class ActiveComparison {
 public:
  // Compares every later report with `baseline`; `label` names it for the
  // user (the file name or the kept scan).
  void start(std::shared_ptr<const Baseline> baseline, std::string label);
  // Ends the comparison; false when none was active.
  bool end();
  bool active() const;
  // When the earlier scan was taken; zero when none is active or unknown.
  base::Time since() const;

  // Adds the comparison views to a report just built from `inventory`.
  void augment(report::Report& r, const inventory::Inventory& inventory);

  // {"active": false}, or {"active": true, "label", "since", "server",
  // "added", "removed", "changed", "newFindings", "resolvedFindings"} with
  // the counts of the last report compared (zeros before the first).
  void writeState(base::JsonWriter& w) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Baseline> baseline_;
  std::string label_;
  Counts counts_;
};

}  // namespace km::plus::compare

#pragma once
// A comparison of the loaded scan with an earlier one: the changes of its
// objects, the findings that are new or resolved, and the counts that the
// Overview shows. The earlier scan is kept as a Baseline, read and checked
// once, so that every later report of the loaded scan is compared with it
// cheaply.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "inventory/records.hpp"
#include "plus/compare/changes.hpp"
#include "plus/compare/finding_changes.hpp"
#include "report/index.hpp"

namespace km::plus::compare {

struct Counts {
  int64_t added = 0;
  int64_t removed = 0;
  int64_t changed = 0;  // objects with at least one changed field
  int64_t newFindings = 0;
  int64_t resolvedFindings = 0;
};

// Counts changes one entry at a time, in the order of a comparison (the
// fields of one changed object come one after the other, in the order of
// fieldPosition), from the comparison itself or from its views. The texts
// it is given must outlive the next call.
class ChangeCounter {
 public:
  void object(std::string_view vcenter, std::string_view kind, std::string_view name, std::string_view change,
              std::string_view field);
  void finding(std::string_view change);
  const Counts& counts() const { return n_; }

 private:
  Counts n_;
  std::string_view lastVCenter_, lastKind_, lastName_;
  bool lastChanged_ = false;
  size_t lastField_ = kNoField;
};

struct Comparison {
  base::Time since;      // when the earlier scan was taken; zero when unknown
  bool several = false;  // either scan holds several vCenters: entries name theirs
  std::vector<Change> changes;
  std::vector<FindingChange> findings;

  Counts counts() const;
};

// The earlier scan with its findings, judged as of the time it was taken.
class Baseline {
 public:
  explicit Baseline(std::shared_ptr<const inventory::Inventory> scan);

  const inventory::Inventory& scan() const { return index_->inventory(); }
  std::span<const report::Finding> findings() const { return *findings_; }
  const base::Time& time() const { return time_; }

 private:
  std::shared_ptr<const report::Index> index_;
  const std::vector<report::Finding>* findings_;
  base::Time time_;

 public:
  // The earlier scan's index, for the details of its removed objects.
  const report::Index& index() const { return *index_; }
  const std::shared_ptr<const report::Index>& indexPtr() const { return index_; }
};

// The loaded scan `after` (with the findings of its report) against `before`.
Comparison compare(const Baseline& before, const inventory::Inventory& after,
                   std::span<const report::Finding> afterFindings);
// Two scans, each judged as of its own time.
Comparison compareScans(std::shared_ptr<const inventory::Inventory> before,
                        std::shared_ptr<const inventory::Inventory> after);

// The diff form: {"changes":[{"kind","name","change","field","before","after"}…],
//                 "findings":[{"change","severity","title","object"}…]},
// each entry led by "vcenter" when either scan holds several vCenters.
void writeJSON(base::JsonWriter& w, const Comparison& c);

}  // namespace km::plus::compare

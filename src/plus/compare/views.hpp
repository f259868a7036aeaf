#pragma once
// The comparison as two report views, "Changes" and "Findings changes", so
// that the client shows, filters and exports them like any other view (one
// CSV each, a sheet each in the workbook). When either scan holds several
// vCenters, both views lead with a "vCenter" column.
#include <memory>
#include <span>
#include <string_view>

#include "plus/compare/comparison.hpp"
#include "report/index.hpp"
#include "report/model.hpp"

namespace km::plus::compare {

inline constexpr std::string_view kChangesView = "changes";
inline constexpr std::string_view kFindingChangesView = "findingchanges";
inline constexpr std::string_view kGroup = "Changes";

// The two scans' indices, for the details of the Changes rows: an object is
// shown as it is in the later scan, a removed one as it was in the earlier.
struct ScanIndices {
  std::shared_ptr<const report::Index> before;
  std::shared_ptr<const report::Index> after;
};

// Without indices the rows have no details (exports need none).
report::View changesView(const Comparison& c);
report::View findingChangesView(const Comparison& c);

// Appends both views to the report; with indices, a Changes row's detail is
// its object's changed fields, then the object itself.
void addViews(report::Report& r, const Comparison& c, const ScanIndices* scans = nullptr);

}  // namespace km::plus::compare

#pragma once
// The comparison as two report views, "Changes" and "Findings changes", so
// that the client shows, filters and exports them like any other view (one
// CSV each, a sheet each in the workbook).
#include <span>
#include <string_view>

#include "plus/compare/comparison.hpp"
#include "report/model.hpp"

namespace km::plus::compare {

inline constexpr std::string_view kChangesView = "changes";
inline constexpr std::string_view kFindingChangesView = "findingchanges";
inline constexpr std::string_view kGroup = "Changes";

report::View changesView(std::span<const Change> changes);
report::View findingChangesView(std::span<const FindingChange> findings);

// Appends both views to the report.
void addViews(report::Report& r, const Comparison& c);

}  // namespace km::plus::compare

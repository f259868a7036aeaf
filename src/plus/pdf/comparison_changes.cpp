#include "plus/pdf/comparison_changes.hpp"

#include <fmt/format.h>

#include "plus/compare/views.hpp"
#include "report/format.hpp"

namespace km::plus::pdf {

Changes changesOf(const compare::Comparison& comparison, const report::Report& report) {
  compare::Counts n = comparison.counts();
  std::vector<std::string> parts;
  if (n.added > 0) parts.push_back(fmt::format("{} added", n.added));
  if (n.removed > 0) parts.push_back(fmt::format("{} removed", n.removed));
  if (n.changed > 0) parts.push_back(fmt::format("{} changed", n.changed));
  if (n.newFindings > 0) parts.push_back(report::plural(n.newFindings, "new finding", "new findings"));
  if (n.resolvedFindings > 0)
    parts.push_back(report::plural(n.resolvedFindings, "resolved finding", "resolved findings"));
  Changes c;
  c.since = report::fmtTime(comparison.since);
  for (const std::string& p : parts) c.counts += (c.counts.empty() ? "" : " · ") + p;
  c.objects = report.view(compare::kChangesView);
  c.findings = report.view(compare::kFindingChangesView);
  return c;
}

}  // namespace km::plus::pdf

#include "plus/pdf/comparison_changes.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "plus/compare/changes.hpp"
#include "plus/compare/finding_changes.hpp"
#include "plus/compare/views.hpp"
#include "report/format.hpp"

namespace km::plus::pdf {

std::optional<Changes> changesIn(const report::Report& report, const base::Time& since) {
  const report::View* objects = report.view(compare::kChangesView);
  const report::View* findings = report.view(compare::kFindingChangesView);
  if (!objects && !findings) return std::nullopt;

  // Objects, once each however many of their fields changed: Kind, Name, Change.
  std::set<std::pair<std::string_view, std::string_view>> added, removed, changed;
  if (objects)
    for (const report::Row& row : objects->Rows) {
      if (row.Cells.size() < 3) continue;
      std::string_view change = row.Cells[2].text();
      auto key = std::make_pair(row.Cells[0].text(), row.Cells[1].text());
      if (change == compare::kAdded) added.insert(key);
      if (change == compare::kRemoved) removed.insert(key);
      if (change == compare::kChanged) changed.insert(key);
    }
  int64_t newFindings = 0, resolved = 0;
  if (findings)
    for (const report::Row& row : findings->Rows) {
      if (row.Cells.empty()) continue;
      if (row.Cells[0].text() == compare::kNew) ++newFindings;
      if (row.Cells[0].text() == compare::kResolved) ++resolved;
    }

  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back(fmt::format("{} added", added.size()));
  if (!removed.empty()) parts.push_back(fmt::format("{} removed", removed.size()));
  if (!changed.empty()) parts.push_back(fmt::format("{} changed", changed.size()));
  if (newFindings > 0) parts.push_back(report::plural(newFindings, "new finding", "new findings"));
  if (resolved > 0) parts.push_back(report::plural(resolved, "resolved finding", "resolved findings"));
  Changes c;
  c.since = since.isZero() ? "the earlier scan" : report::fmtTime(since);
  for (const std::string& p : parts) c.counts += (c.counts.empty() ? "" : " · ") + p;
  c.objects = objects;
  c.findings = findings;
  return c;
}

}  // namespace km::plus::pdf

#include "plus/pdf/comparison_changes.hpp"

#include <fmt/format.h>

#include "plus/compare/changes.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/finding_changes.hpp"
#include "plus/compare/views.hpp"
#include "report/format.hpp"

namespace km::plus::pdf {

std::optional<Changes> changesIn(const report::Report& report, const base::Time& since) {
  const report::View* objects = report.view(compare::kChangesView);
  const report::View* findings = report.view(compare::kFindingChangesView);
  if (!objects && !findings) return std::nullopt;

  // Counted as the comparison counts them: each added or removed row is
  // one object (two objects may share a name), and a changed object is the
  // run of its fields' rows (Kind, Name, Change, Field).
  compare::ChangeCounter counter;
  // Objects of different vCenters are different objects, names aside.
  if (objects) {
    const report::Lead* lead = objects->Lead ? &*objects->Lead : nullptr;
    size_t run = 0;
    for (size_t i = 0; i < objects->Rows.size(); ++i) {
      const report::Row& row = objects->Rows[i];
      std::string_view vcenter;
      if (lead) {
        while (run + 1 < lead->Starts.size() && lead->Starts[run + 1] <= static_cast<int64_t>(i)) ++run;
        if (run < lead->Values.size() && lead->Starts[run] <= static_cast<int64_t>(i))
          vcenter = lead->Values[run].text();
      }
      if (row.Cells.size() >= 4)
        counter.object(vcenter, row.Cells[0].text(), row.Cells[1].text(), row.Cells[2].text(),
                       row.Cells[3].text());
    }
  }
  if (findings)
    for (const report::Row& row : findings->Rows)
      if (!row.Cells.empty()) counter.finding(row.Cells[0].text());
  const compare::Counts& n = counter.counts();

  std::vector<std::string> parts;
  if (n.added > 0) parts.push_back(fmt::format("{} added", n.added));
  if (n.removed > 0) parts.push_back(fmt::format("{} removed", n.removed));
  if (n.changed > 0) parts.push_back(fmt::format("{} changed", n.changed));
  if (n.newFindings > 0) parts.push_back(report::plural(n.newFindings, "new finding", "new findings"));
  if (n.resolvedFindings > 0)
    parts.push_back(report::plural(n.resolvedFindings, "resolved finding", "resolved findings"));
  Changes c;
  c.since = since.isZero() ? "the earlier scan" : report::fmtTime(since);
  for (const std::string& p : parts) c.counts += (c.counts.empty() ? "" : " · ") + p;
  c.objects = objects;
  c.findings = findings;
  return c;
}

}  // namespace km::plus::pdf

/*
 * Turns a comparison into two report views, one row for each entry and in the order of the
 * entries. addViews() builds both and appends them to a report, and changesView() also serves on
 * its own for the CSV output. The two views share a group and a tab, and the colouring of their
 * change column comes from changeTone().
 */
#include "plus/compare/views.hpp"

#include "report/findings.hpp"
#include "report/format.hpp"

namespace km::plus::compare {

namespace {

// One mapping serves both views, whose change words differ. Added and resolved are Ok, changed and
// new are Warn, and what is left, such as removed, is Muted.
report::Tone changeTone(std::string_view change) {
  if (change == kAdded || change == kResolved) return report::Tone::Ok;
  if (change == kChanged || change == kNew) return report::Tone::Warn;
  return report::Tone::Muted;
}

}  // namespace

report::View changesView(std::span<const Change> changes) {
  report::View v;
  v.ID = kChangesView;
  v.Group = kGroup;
  v.Label = "Changes";
  v.Tab = "diff";
  v.Description =
      "What was added, removed or changed since the earlier scan, one row per changed field. Usage figures "
      "that "
      "move between any two scans (CPU and memory use, free space, IP addresses) are not compared.";
  v.Columns = {"Kind", "Name", "Change", "Field", "Before", "After"};
  v.Rows.reserve(changes.size());
  // The cells must follow the order of Columns. The rows must keep the order of the changes as
  // well, because counting changed objects relies on the fields of one object standing together.
  for (const Change& c : changes)
    v.Rows.push_back(report::makeRow({}, report::textCell(c.kind), report::textCell(c.name),
                                     report::ownCell(c.change, changeTone(c.change)),
                                     report::textCell(c.field), report::textCell(c.before),
                                     report::textCell(c.after)));
  return v;
}

report::View findingChangesView(std::span<const FindingChange> findings) {
  report::View v;
  v.ID = kFindingChangesView;
  v.Group = kGroup;
  v.Label = "Findings changes";
  v.Tab = "diff";
  v.Description = "Health findings that are new since the earlier scan, and those that were resolved.";
  v.Columns = {"Change", "Severity", "Object", "Finding"};
  v.Rows.reserve(findings.size());
  // The object comes before the title here, as in Columns, although FindingChange holds them the
  // other way round. The severity gives both the word and the tone of its cell.
  for (const FindingChange& f : findings)
    v.Rows.push_back(report::makeRow({}, report::ownCell(f.change, changeTone(f.change)),
                                     report::ownCell(report::severityWord(f.severity), f.severity),
                                     report::textCell(f.object), report::textCell(f.title)));
  return v;
}

// Both views are added even when they have no rows, so two equal scans still give a report with
// both.
void addViews(report::Report& r, const Comparison& c) {
  r.add(changesView(c.changes));
  r.add(findingChangesView(c.findings));
}

}  // namespace km::plus::compare

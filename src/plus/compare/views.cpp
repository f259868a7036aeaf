#include "plus/compare/views.hpp"

#include "report/details.hpp"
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

// The "vCenter" lead of a view whose i-th row is of vcenter(i): one run per
// stretch of rows of one vCenter.
template <class F>
report::Lead vcenterLead(size_t rows, F&& vcenter) {
  report::Lead lead;
  lead.Column = "vCenter";
  std::string_view last;
  for (size_t i = 0; i < rows; ++i) {
    std::string_view v = vcenter(i);
    if (i > 0 && v == last) continue;
    lead.Values.push_back(report::textCell(v));
    lead.Starts.push_back(static_cast<int64_t>(i));
    last = v;
  }
  return lead;
}

// What the details of the Changes rows read, kept alive by the report.
struct Details {
  std::vector<Change> changes;
  ScanIndices scans;
};

std::vector<report::Section> changeDetail(const Details& d, const Change& c) {
  std::vector<report::Section> out;
  report::Section head;
  if (c.change == kChanged) {
    // Every changed field of this object: its rows stand together.
    head.Title = "Changed fields";
    head.Columns = {"Field", "Before", "After"};
    const size_t i = static_cast<size_t>(&c - d.changes.data());
    size_t first = i, last = i;
    while (first > 0 && d.changes[first - 1].object == c.object) --first;
    while (last + 1 < d.changes.size() && d.changes[last + 1].object == c.object) ++last;
    for (size_t k = first; k <= last; ++k) {
      const Change& f = d.changes[k];
      head.Rows.push_back({report::textCell(f.field), report::textCell(f.before), report::textCell(f.after)});
    }
  } else {
    head.Title = "Change";
    head.Fields.push_back(report::field(
        "Change", c.change == kAdded ? "Added since the earlier scan" : "Removed since the earlier scan"));
  }
  if (!c.vcenter.empty()) head.Fields.push_back(report::field("vCenter", c.vcenter));
  out.push_back(std::move(head));

  const report::Index* ix = c.change == kRemoved ? d.scans.before.get() : d.scans.after.get();
  if (!ix) return out;
  const inventory::Inventory& scan = ix->inventory();
  const size_t at = c.at.record;
  std::vector<report::Section> object;
  if (c.kind == "VM" && at < scan.VMs.size()) {
    object = report::vmDetail(*ix, scan.VMs[at]);
  } else if (c.kind == "Snapshot" && at < scan.VMs.size()) {
    object = report::leadingSection(report::vmDetail(*ix, scan.VMs[at]), "Snapshots");
  } else if (c.kind == "Host" && at < scan.Hosts.size()) {
    object = report::hostDetail(*ix, scan.Hosts[at]);
  } else if (c.kind == "Datastore" && at < scan.Datastores.size()) {
    object = report::datastoreDetail(*ix, scan.Datastores[at]);
  } else {
    std::vector<report::Field> fields = comparedFields(scan, c);
    if (!fields.empty()) {
      report::Section s;
      s.Title = c.kind;
      s.Fields = std::move(fields);
      object.push_back(std::move(s));
    }
  }
  std::move(object.begin(), object.end(), std::back_inserter(out));
  return out;
}

// A finding that came or went, field by field (a few rows: built at once).
report::DetailFn findingChangeDetail(const FindingChange& f) {
  report::Section s;
  s.Title = "Finding";
  s.Fields.push_back(report::field(
      "Change", f.change == kNew ? "New since the earlier scan" : "Resolved since the earlier scan"));
  s.Fields.push_back({"Severity", std::string(report::severityWord(f.severity)), f.severity});
  s.Fields.push_back(report::field("Object", f.object));
  if (!f.vcenter.empty()) s.Fields.push_back(report::field("vCenter", f.vcenter));
  s.Fields.push_back(report::field("Finding", f.title));
  std::vector<report::Section> out;
  out.push_back(std::move(s));
  return report::fixed(std::move(out));
}

report::View changesHead() {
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
  v.TitleColumn = 1;  // a row's detail is titled with the object's name
  return v;
}

report::View changesOf(std::span<const Change> changes, bool several, const Details* details) {
  report::View v = changesHead();
  v.Rows.reserve(changes.size());
  for (const Change& c : changes)
    v.Rows.push_back(report::makeRow(
        details ? report::DetailFn::of<&changeDetail>(*details, c) : report::DetailFn(),
        report::textCell(c.kind), report::textCell(c.name), report::ownCell(c.change, changeTone(c.change)),
        report::textCell(c.field), report::textCell(c.before), report::textCell(c.after)));
  if (several)
    v.Lead = vcenterLead(changes.size(), [&](size_t i) { return std::string_view(changes[i].vcenter); });
  return v;
}

}  // namespace

report::View changesView(const Comparison& c) { return changesOf(c.changes, c.several, nullptr); }

report::View findingChangesView(const Comparison& c) {
  report::View v;
  v.ID = kFindingChangesView;
  v.Group = kGroup;
  v.Label = "Findings changes";
  v.Tab = "diff";
  v.Description = "Health findings that are new since the earlier scan, and those that were resolved.";
  v.Columns = {"Change", "Severity", "Object", "Finding"};
  v.TitleColumn = 2;
  v.Rows.reserve(c.findings.size());
  for (const FindingChange& f : c.findings)
    v.Rows.push_back(report::makeRow(findingChangeDetail(f), report::ownCell(f.change, changeTone(f.change)),
                                     report::ownCell(report::severityWord(f.severity), f.severity),
                                     report::textCell(f.object), report::textCell(f.title)));
  if (c.several)
    v.Lead =
        vcenterLead(c.findings.size(), [&](size_t i) { return std::string_view(c.findings[i].vcenter); });
  return v;
}

void addViews(report::Report& r, const Comparison& c, const ScanIndices* scans) {
  if (scans && scans->after) {
    auto details = std::make_shared<Details>(Details{c.changes, *scans});
    r.add(changesOf(details->changes, c.several, details.get()));
    r.keep.push_back(std::move(details));
  } else {
    r.add(changesView(c));
  }
  r.add(findingChangesView(c));
}

}  // namespace km::plus::compare

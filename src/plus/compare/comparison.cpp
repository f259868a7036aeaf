#include "plus/compare/comparison.hpp"

#include "report/findings.hpp"

namespace km::plus::compare {

void ChangeCounter::object(std::string_view vcenter, std::string_view kind, std::string_view name,
                           std::string_view change, std::string_view field) {
  bool changed = change == kChanged;
  size_t pos = changed ? fieldPosition(kind, field) : kNoField;
  if (change == kAdded) {
    ++n_.added;
  } else if (change == kRemoved) {
    ++n_.removed;
  } else if (changed) {
    bool sameObject = lastChanged_ && lastVCenter_ == vcenter && lastKind_ == kind && lastName_ == name &&
                      pos != kNoField && lastField_ != kNoField && pos > lastField_;
    if (!sameObject) ++n_.changed;
  }
  lastVCenter_ = vcenter;
  lastKind_ = kind;
  lastName_ = name;
  lastChanged_ = changed;
  lastField_ = pos;
}

void ChangeCounter::finding(std::string_view change) {
  if (change == kNew) ++n_.newFindings;
  if (change == kResolved) ++n_.resolvedFindings;
}

Counts Comparison::counts() const {
  ChangeCounter n;
  for (const Change& c : changes) n.object(c.vcenter, c.kind, c.name, c.change, c.field);
  for (const FindingChange& f : findings) n.finding(f.change);
  return n.counts();
}

// The time kept for display falls back to zero when the scan has none, whereas the findings below
// are judged as of now in that case. It is read in the initialiser list because the body moves the
// scan away.
Baseline::Baseline(std::shared_ptr<const inventory::Inventory> scan) : time_(scan->AsOf(base::Time())) {
  base::Time asOf = scan->AsOf(base::Time::now());
  index_ = std::make_shared<const report::Index>(std::move(scan), asOf);
  findings_ = &report::findings(*index_);
}

Comparison compare(const Baseline& before, const inventory::Inventory& after,
                   std::span<const report::Finding> afterFindings) {
  Comparison c;
  c.since = before.time();
  c.several = !before.scan().Sources.empty() || !after.Sources.empty();
  c.changes = compareInventories(before.scan(), after);
  c.findings =
      compareFindings(before.findings(), afterFindings, renames(c.changes), ScanNames(before.scan(), after));
  return c;
}

Comparison compareScans(std::shared_ptr<const inventory::Inventory> before,
                        std::shared_ptr<const inventory::Inventory> after) {
  Baseline b(std::move(before));
  base::Time asOf = after->AsOf(base::Time::now());
  report::Index ix(after, asOf);
  // The result holds its own copies of all texts, so the baseline and index may end with this
  // function.
  return compare(b, *after, report::findings(ix));
}

void writeJSON(base::JsonWriter& w, const Comparison& c) {
  w.beginObject();
  w.key("changes");
  w.beginArray();
  for (const Change& ch : c.changes) {
    w.beginObject();
    if (!ch.vcenter.empty()) w.member("vcenter", ch.vcenter);
    w.member("kind", ch.kind);
    w.member("name", ch.name);
    w.member("change", ch.change);
    w.member("field", ch.field);
    w.member("before", ch.before);
    w.member("after", ch.after);
    w.endObject();
  }
  w.endArray();
  w.key("findings");
  w.beginArray();
  for (const FindingChange& f : c.findings) {
    w.beginObject();
    if (!f.vcenter.empty()) w.member("vcenter", f.vcenter);
    w.member("change", f.change);
    w.member("severity", report::severityWord(f.severity));
    w.member("title", f.title);
    w.member("object", f.object);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace km::plus::compare

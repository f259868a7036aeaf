#include "plus/compare/comparison.hpp"

#include "report/findings.hpp"

namespace km::plus::compare {

Counts Comparison::counts() const {
  Counts n;
  const Change* last = nullptr;
  for (const Change& c : changes) {
    if (c.change == kAdded) {
      ++n.added;
    } else if (c.change == kRemoved) {
      ++n.removed;
    } else if (!last || last->change != kChanged || last->kind != c.kind || last->name != c.name) {
      // The fields of one object come one after the other.
      ++n.changed;
    }
    last = &c;
  }
  for (const FindingChange& f : findings) ++(f.change == kNew ? n.newFindings : n.resolvedFindings);
  return n;
}

Baseline::Baseline(std::shared_ptr<const inventory::Inventory> scan) : time_(scan->AsOf(base::Time())) {
  base::Time asOf = scan->AsOf(base::Time::now());
  index_ = std::make_shared<const report::Index>(std::move(scan), asOf);
  findings_ = &report::findings(*index_);
}

Comparison compare(const Baseline& before, const inventory::Inventory& after,
                   std::span<const report::Finding> afterFindings) {
  Comparison c;
  c.since = before.time();
  c.changes = compareInventories(before.scan(), after);
  c.findings = compareFindings(before.findings(), afterFindings, renames(c.changes));
  return c;
}

Comparison compareScans(std::shared_ptr<const inventory::Inventory> before,
                        std::shared_ptr<const inventory::Inventory> after) {
  Baseline b(std::move(before));
  base::Time asOf = after->AsOf(base::Time::now());
  report::Index ix(after, asOf);
  return compare(b, *after, report::findings(ix));
}

void writeJSON(base::JsonWriter& w, const Comparison& c) {
  w.beginObject();
  w.key("changes");
  w.beginArray();
  for (const Change& ch : c.changes) {
    w.beginObject();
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

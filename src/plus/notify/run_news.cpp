#include "plus/notify/run_news.hpp"

#include <map>

#include "plus/compare/changes.hpp"
#include "plus/history/figures.hpp"
#include "report/findings.hpp"
#include "report/index.hpp"
#include "report/overview.hpp"

namespace km::plus::notify {

namespace {

// 0 below 75%, 1 from 75%, 2 from 90%: the marks the report draws.
int band(int64_t pct) { return pct >= 90 ? 2 : pct >= 75 ? 1 : 0; }

std::vector<CapacityCrossing> crossings(const report::Overview& now, const report::Overview* before) {
  std::vector<CapacityCrossing> out;
  if (!now.clusters) return out;
  std::map<std::string, const report::Capacity*> earlier;
  if (before && before->clusters)
    for (const report::Capacity& c : *before->clusters) earlier.emplace(c.name, &c);
  for (const report::Capacity& c : *now.clusters) {
    auto it = earlier.find(c.name);
    const report::Capacity* was = it == earlier.end() ? nullptr : it->second;
    std::tuple<const char*, int64_t, int64_t> figures[] = {{"CPU", c.cpu, was ? was->cpu : -1},
                                                           {"memory", c.memory, was ? was->memory : -1},
                                                           {"storage", c.storage, was ? was->storage : -1}};
    for (auto [resource, pct, old] : figures) {
      int from = old < 0 ? 0 : band(old);
      if (band(pct) != from) out.push_back({c.name, resource, pct, old});
    }
  }
  return out;
}

}  // namespace

RunNews scanNews(const std::string& server, const report::Report& now,
                 std::shared_ptr<const inventory::Inventory> before, compare::Comparison* comparison) {
  RunNews n;
  n.server = server;
  const report::Index& ix = *now.index;
  const inventory::Inventory& inv = ix.inventory();
  n.collectedAt = inv.Source.CollectedAt;
  history::Figures figures = history::computeFigures(ix);
  n.vms = figures.vms;
  n.hosts = figures.hosts;
  const std::vector<report::Finding>& found = report::findings(ix);
  for (const report::Finding& f : found)
    if (f.Severity == report::Tone::Crit) n.critical.push_back({f.Text, f.Object});

  std::shared_ptr<const report::Overview> earlierOverview;
  compare::Comparison c;
  if (before) {
    base::Time asOf = before->AsOf(base::Time::now());
    auto earlier = std::make_shared<const report::Index>(before, asOf);
    earlierOverview = report::overview(*earlier);
    c = compare::compare(compare::Baseline(before), inv, found);
    n.since = c.since;
  } else {
    n.first = true;
  }
  n.counts = c.counts();
  std::map<std::string, compare::ChangeCounter> byKind;
  std::vector<std::string> order;
  for (const compare::Change& ch : c.changes) {
    auto [it, added] = byKind.try_emplace(ch.kind);
    if (added) order.push_back(ch.kind);
    it->second.object(ch.vcenter, ch.kind, ch.name, ch.change, ch.field);
  }
  for (const std::string& kind : order) {
    const compare::Counts& k = byKind[kind].counts();
    n.kinds.push_back({kind, k.added, k.removed, k.changed});
  }
  for (const compare::FindingChange& f : c.findings) {
    if (f.change == compare::kNew) {
      n.newFindings.push_back(f);
      if (f.severity == report::Tone::Crit) ++n.newCritical;
    } else {
      n.resolvedFindings.push_back(f);
    }
  }
  if (n.first) n.newCritical = 0;
  if (now.Overview) n.capacity = crossings(*now.Overview, earlierOverview.get());
  if (comparison) *comparison = std::move(c);
  return n;
}

RunNews failureNews(const std::string& server, const std::string& error) {
  RunNews n;
  n.server = server;
  n.error = error.empty() ? std::string("the scan failed") : error;
  return n;
}

bool worthSending(const RunNews& n, SendWhen when) {
  if (!n.error.empty() || n.test) return true;
  switch (when) {
    case SendWhen::EveryRun:
      return true;
    case SendWhen::Changed:
      return n.first || n.changeCount() > 0 || n.counts.newFindings > 0 || n.counts.resolvedFindings > 0;
    case SendWhen::NewCritical:
      return n.newCritical > 0 || (n.first && !n.critical.empty());
  }
  return true;
}

}  // namespace km::plus::notify

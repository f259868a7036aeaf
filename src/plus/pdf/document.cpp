#include "plus/pdf/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "report/findings.hpp"
#include "report/format.hpp"
#include "report/registry.hpp"
#include "report/views_hygiene.hpp"

namespace km::plus::pdf {

namespace {

using report::Tone;

// Longer lists (tables of clusters, builds, licences) are cut here.
constexpr size_t kTableLimit = 20;
// Names and texts from the inventory are cut to this many code points.
constexpr size_t kMaxText = 160;

std::string cut(std::string_view s) { return base::utf8::ellipsize(s, kMaxText); }
// For fields that may be blank: an empty table cell would look like a mistake, so a dash stands in
// for it.
std::string orDash(std::string_view s) { return s.empty() ? std::string(report::kDash) : cut(s); }
std::string num(int64_t n) { return fmt::format("{}", n); }

// Keeps the cell's tone with its shortened text, so colours chosen by the report carry over to the
// tables.
Span span(const report::Cell& c) { return Span{cut(c.text()), c.tone()}; }

// The table of `v`'s rows at the positions `order`, the first kTableLimit
// of them, with the "and N more" line.
Table viewTable(const report::View& v, const std::vector<size_t>& order, std::vector<double> shares = {}) {
  TableLayout t = TableLayout::ofView(v, std::move(shares));
  for (size_t i = 0; i < order.size() && i < kTableLimit; ++i) t.addViewRow(v, order[i]);
  return t.take(order.size());
}

// The vCenter of row i of a view of a combined report; empty otherwise.
std::string leadOf(const report::View& v, size_t i) {
  return v.Lead ? std::string(v.Lead->at(static_cast<int64_t>(i)).text()) : std::string();
}

// Column shares by the longest text of each column (header included), so
// that short columns give room to long ones.
void fitWidths(Table& t) {
  // Run this after the rows are filled. Longest texts of 2, 12 and 200 characters count as 4, 12
  // and 48, which add up to 64, so the shares are 0.0625, 0.1875 and 0.75.
  std::vector<double> longest(t.columns.size(), 0);
  auto see = [&](size_t i, std::string_view s) {
    // The lower bound keeps a column of tiny values readable; the upper one stops a single long
    // text from squeezing out the others. Characters are counted, not bytes.
    longest[i] = std::max(longest[i], std::clamp(static_cast<double>(base::utf8::runeCount(s)), 4.0, 48.0));
  };
  for (size_t i = 0; i < t.columns.size(); ++i) see(i, t.columns[i]);
  // Cells beyond the last column have no width to contribute to and are passed over.
  for (const auto& row : t.rows)
    for (size_t i = 0; i < row.size() && i < longest.size(); ++i) see(i, row[i].text);
  double sum = 0;
  for (double l : longest) sum += l;
  t.widths.clear();
  for (double l : longest) t.widths.push_back(sum > 0 ? l / sum : 0);
}

// The positions 0 to n-1, for showing a view as it stands; a caller may rearrange them before
// viewRows.
std::vector<size_t> inOrder(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// The findings of one rule, in the order of the sorted findings.
struct RuleGroup {
  const report::Rule* rule = nullptr;
  std::string_view key;
  Tone severity = Tone::None;
  int64_t findings = 0;
  // Distinct objects in the order first seen, with the text of their first
  // finding and how many more findings they have.
  struct Object {
    std::string name;
    std::string text;
    int64_t more = 0;
  };
  std::vector<Object> objects;
  std::unordered_map<std::string, size_t> seen;  // by origin and name
  std::vector<std::string_view> fixes;
};

std::vector<RuleGroup> groupFindings(std::span<const report::Finding> findings,
                                     const report::SourceNames& names) {
  std::vector<RuleGroup> groups;
  std::unordered_map<std::string_view, size_t> byRule;
  for (const report::Finding& f : findings) {
    auto [it, fresh] = byRule.try_emplace(f.Rule, groups.size());
    if (fresh) {
      RuleGroup g;
      g.rule = report::rule(f.Rule);
      g.key = f.Rule;
      g.severity = f.Severity;
      groups.push_back(std::move(g));
    }
    RuleGroup& g = groups[it->second];
    ++g.findings;
    auto [o, first] = g.seen.try_emplace(f.Origin + '\x1f' + f.Object, g.objects.size());
    if (first)
      g.objects.push_back({names.label(f.Origin, f.Object), f.Text, 0});
    else
      ++g.objects[o->second].more;
    if (std::find(g.fixes.begin(), g.fixes.end(), f.Fix) == g.fixes.end()) g.fixes.push_back(f.Fix);
  }
  return groups;
}

std::string groupTitle(const RuleGroup& g) {
  // The title is worded for the number of findings. An unknown rule "x" with 3 findings reads "x
  // (3)".
  return g.rule ? g.rule->title(g.findings) : fmt::format("{} ({})", g.key, g.findings);
}

std::span<const report::Finding> reportFindings(const report::Report& r) {
  if (!r.index) return {};
  return report::findings(*r.index);
}

// Titles joined by ", " with the last joined by " and ".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Three items give "a, b and c", two give "a and b", one stands alone.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The numbers count findings while the titles name rules, so five findings of one rule read as 5
// with one title. Sentences are added in order of severity, and the first one is written in every
// case, which is why later ones start with a space.
std::string verdictOf(const std::vector<RuleGroup>& groups, const inventory::Inventory& inv) {
  int64_t crit = 0, warn = 0, info = 0;
  std::vector<std::string> critTitles, warnTitles;
  for (const RuleGroup& g : groups) {
    if (g.severity == Tone::Crit) {
      crit += g.findings;
      critTitles.push_back(groupTitle(g));
    } else if (g.severity == Tone::Warn) {
      warn += g.findings;
      warnTitles.push_back(groupTitle(g));
    } else {
      // Any severity other than critical or warning counts as informational, the same split that
      // risks makes.
      info += g.findings;
    }
  }
  std::string out;
  if (crit > 0) {
    out = report::plural(crit, "critical finding needs", "critical findings need") +
          " action: " + listed(critTitles) + ".";
  } else if (warn > 0 || info > 0) {
    out = "No critical findings.";
  } else {
    out = "No findings: every health check passed.";
  }
  if (warn > 0) {
    constexpr size_t kNamed = 3;
    // The min keeps the range valid when there are fewer than three titles. With five warning
    // rules the sentence names three and ends in "and 2 other checks".
    std::vector<std::string> named(warnTitles.begin(),
                                   warnTitles.begin() + std::min(kNamed, warnTitles.size()));
    if (warnTitles.size() > kNamed)
      named.push_back(
          report::plural(static_cast<int64_t>(warnTitles.size() - kNamed), "other check", "other checks"));
    out += " " + report::plural(warn, "warning", "warnings") + " to plan for: " + listed(named) + ".";
  }
  if (info > 0) out += " " + report::plural(info, "informational finding", "informational findings") + ".";
  // Added even after "No findings", since a check cannot report on data that was not collected.
  if (!inv.NotCollected.empty() || !inv.FilesUnlisted.empty())
    out += " Some data could not be collected; the appendix lists what is missing and why.";
  return out;
}

// ---- Summary --------------------------------------------------------------

void sources(std::vector<Block>& out, const inventory::Inventory& inv) {
  // The list of vCenters itself: each row is one, so no vCenter column.
  TableLayout t({{"Server", 0.3}, {"Product", 0.36}, {"Source", 0.12}, {"Collected", 0.22}}, false);
  auto row = [&](const inventory::Source& s) {
    t.add({}, {{orDash(s.Server)}, {orDash(s.FullName)}, {orDash(s.Kind)}, {report::fmtTime(s.CollectedAt)}});
  };
  if (inv.Sources.empty()) {
    row(inv.Source);
    out.push_back(t.take(1));
  } else {
    for (size_t i = 0; i < inv.Sources.size() && i < kTableLimit; ++i) row(inv.Sources[i]);
    out.push_back(t.take(inv.Sources.size()));
  }
}

// Relies on buildDocument having checked that the index and the overview are there.
void summary(std::vector<Block>& out, const report::Report& r, const std::vector<RuleGroup>& groups) {
  const inventory::Inventory& inv = r.index->inventory();
  const report::Overview& ov = *r.Overview;
  out.push_back(Heading{1, "Summary"});
  out.push_back(
      Paragraph{fmt::format("Collected {} · collection took {}", ov.collectedAt, ov.duration), true});
  // The origin of the data comes before the figures and the verdict drawn from it.
  sources(out, inv);
  out.push_back(Figures{ov.kpis});
  out.push_back(Heading{2, "Verdict"});
  out.push_back(Paragraph{verdictOf(groups, inv)});
}

// ---- Changes --------------------------------------------------------------

void changeTable(std::vector<Block>& out, const report::View& v) {
  out.push_back(Heading{2, v.Label});
  if (v.Rows.empty()) {
    out.push_back(Paragraph{"None.", true});
    return;
  }
  Table t = viewTable(v, inOrder(v.Rows.size()));
  fitWidths(t);
  out.push_back(std::move(t));
}

void changes(std::vector<Block>& out, const Changes& c) {
  out.push_back(Heading{1, "Changes since " + c.since});
  out.push_back(Paragraph{c.counts.empty() ? "No changes." : c.counts});
  // Either view may be missing from a comparison; its table is then left out, heading included.
  if (c.objects) changeTable(out, *c.objects);
  if (c.findings) changeTable(out, *c.findings);
}

// ---- Risks ----------------------------------------------------------------

void risks(std::vector<Block>& out, const std::vector<RuleGroup>& groups) {
  out.push_back(Heading{1, "Risks"});
  if (groups.empty()) {
    out.push_back(Paragraph{"No findings: every health check passed."});
    return;
  }
  // Crit, warn, and every other severity read as "Info".
  auto bucket = [](Tone t) { return t == Tone::Crit || t == Tone::Warn ? t : Tone::Muted; };
  for (Tone sev : {Tone::Crit, Tone::Warn, Tone::Muted}) {
    int64_t n = 0;
    for (const RuleGroup& g : groups)
      if (bucket(g.severity) == sev) n += g.findings;
    if (n == 0) continue;
    out.push_back(Heading{2, fmt::format("{} ({})", report::severityWord(sev), n)});
    for (const RuleGroup& g : groups) {
      if (bucket(g.severity) != sev) continue;
      Risk k;
      k.severity = sev;
      k.title = groupTitle(g);
      k.count = report::plural(static_cast<int64_t>(g.objects.size()), "object", "objects");
      for (size_t i = 0; i < g.objects.size() && i < kListLimit; ++i) {
        const auto& o = g.objects[i];
        std::string line = base::isolateBidi(orDash(o.name)) + ": " + cut(o.text);
        if (o.more > 0) line += fmt::format(" (and {} more)", o.more);
        k.objects.push_back(std::move(line));
      }
      k.more = andMore(g.objects.size(), k.objects.size());
      std::string fixes;
      for (std::string_view f : g.fixes) {
        if (!fixes.empty()) fixes += "; ";
        fixes += f;
      }
      k.fix = fixes;
      out.push_back(std::move(k));
    }
  }
}

// ---- Capacity -------------------------------------------------------------

// "Not collected: <reason>" for a view this scan could not collect.
bool notCollected(std::vector<Block>& out, const report::View* v) {
  // True means the paragraph has been written and the caller must not add its own content. A view
  // that does not exist gives false, so callers still have to test for null.
  if (!v || v->Collected) return false;
  out.push_back(
      Paragraph{v->Note.empty() ? "Not collected in this scan." : "Not collected: " + cut(v->Note), true});
  return true;
}

// The highest of the three shares: a cluster at 40, 85 and 60 ranks by 85, because the tightest
// resource is what limits it.
int64_t fullest(const report::Capacity& c) { return std::max({c.cpu, c.memory, c.storage}); }

void capacity(std::vector<Block>& out, const report::Report& r) {
  const report::Overview& ov = *r.Overview;
  out.push_back(Heading{1, "Capacity"});

  out.push_back(Heading{2, "Clusters"});
  if (!ov.clusters || ov.clusters->empty()) {
    out.push_back(Paragraph{"No clusters in this scan.", true});
  } else {
    Meters m;
    m.rows = *ov.clusters;
    std::stable_sort(m.rows.begin(), m.rows.end(), [](const report::Capacity& a, const report::Capacity& b) {
      return fullest(a) > fullest(b);
    });
    size_t total = m.rows.size();
    if (total > kTableLimit) m.rows.resize(kTableLimit);
    m.more = andMore(total, m.rows.size());
    out.push_back(Paragraph{"Share used per cluster, fullest first; the marks stand at 75% and 90%.", true});
    out.push_back(std::move(m));
  }

  out.push_back(Heading{2, "Fullest datastores"});
  if (ov.dashboard.datastores.empty()) {
    out.push_back(Paragraph{"No datastores with a known capacity.", true});
  } else {
    Bars b;
    for (const report::Bar& d : ov.dashboard.datastores)
      b.bars.push_back(
          {cut(d.label), static_cast<double>(d.value), fmt::format("{}% used", d.value), d.note, d.tone});
    out.push_back(std::move(b));
  }

  out.push_back(Heading{2, "Overcommitment"});
  const report::View* oc = r.view("overcommit");
  if (!notCollected(out, oc)) {
    if (!oc || oc->Rows.empty()) {
      out.push_back(Paragraph{"No clusters or hosts in this scan.", true});
    } else {
      // Groups that need review first, then the rest in inventory order.
      std::vector<size_t> order = inOrder(oc->Rows.size());
      auto review = [&](size_t i) {
        const auto& cells = oc->Rows[i].Cells;
        return !cells.empty() && cells.back().tone() == Tone::Warn;
      };
      std::stable_partition(order.begin(), order.end(), review);
      Table t = viewTable(*oc, order, {0.28, 0.16, 0.16, 0.26, 0.14});
      out.push_back(Paragraph{"Warning thresholds: vCPU > 4 : 1, vRAM > 1.5 : 1, storage > 1 : 1.", true});
      out.push_back(std::move(t));
    }
  }

  out.push_back(Heading{2, "Snapshot age"});
  int64_t snaps = 0;
  for (const report::Bar& s : ov.dashboard.snapshotAge) snaps += s.value;
  if (snaps == 0) {
    out.push_back(Paragraph{"No snapshots in this scan.", true});
  } else {
    Bars b;
    b.scale = static_cast<double>(snaps);
    for (const report::Bar& s : ov.dashboard.snapshotAge)
      b.bars.push_back({s.label, static_cast<double>(s.value),
                        report::plural(s.value, "snapshot", "snapshots"),
                        report::pctString(static_cast<double>(s.value), b.scale), s.tone});
    out.push_back(std::move(b));
  }
}

// ---- Compliance -----------------------------------------------------------

void builds(std::vector<Block>& out, const report::Report& r) {
  out.push_back(Heading{2, "ESXi versions against the support baseline"});
  out.push_back(Paragraph{
      "Support baseline: ESXi 8 and later is supported; ESXi 7 and earlier is out of general support."});
  const report::View* v = r.view("builds");
  if (notCollected(out, v)) return;
  if (!v || v->Rows.empty()) {
    out.push_back(Paragraph{"No hosts in this scan.", true});
    return;
  }
  // One line per release of each vCenter.
  struct Build {
    std::string vcenter, version, build;
    Span status;
    int64_t hosts = 0;
    size_t first = 0;
  };
  std::vector<Build> list;
  std::map<std::tuple<std::string, std::string_view, std::string_view>, size_t> at;
  int64_t outOfSupport = 0;
  for (size_t i = 0; i < v->Rows.size(); ++i) {
    const auto& c = v->Rows[i].Cells;  // Host, Version, Build, Cluster, Status
    if (c.size() < 5) continue;
    std::string vc = leadOf(*v, i);
    auto [it, fresh] = at.try_emplace({vc, c[1].text(), c[2].text()}, list.size());
    if (fresh) list.push_back({vc, cut(c[1].text()), cut(c[2].text()), span(c[4]), 0, i});
    ++list[it->second].hosts;
    if (c[4].tone() == Tone::Crit) ++outOfSupport;
  }
  std::stable_sort(list.begin(), list.end(), [](const Build& a, const Build& b) {
    bool ao = a.status.tone == Tone::Crit, bo = b.status.tone == Tone::Crit;
    if (ao != bo) return ao;
    return a.hosts > b.hosts;
  });
  int64_t hosts = static_cast<int64_t>(v->Rows.size());
  out.push_back(Paragraph{
      outOfSupport == 0
          ? fmt::format("All {} run a supported ESXi release.", report::plural(hosts, "host", "hosts"))
          : fmt::format("{} of {} run an ESXi release out of general support.", outOfSupport,
                        report::plural(hosts, "host", "hosts"))});
  TableLayout t({{"ESXi version", 0.3}, {"Build", 0.3}, {"Hosts", 0.15}, {"Status", 0.25}},
                v->Lead.has_value());
  for (size_t i = 0; i < list.size() && i < kTableLimit; ++i)
    t.add(list[i].vcenter, {{list[i].version}, {list[i].build}, {num(list[i].hosts)}, list[i].status});
  out.push_back(t.take(list.size()));
}

void tools(std::vector<Block>& out, const report::Report& r) {
  out.push_back(Heading{2, "VMware Tools"});
  const auto& parts = r.Overview->dashboard.tools;
  // The bars come from the dashboard, but the view is what knows whether the data was collected;
  // without this check a gap in the scan would read as "No VMs".
  if (notCollected(out, r.view("tools"))) return;
  int64_t total = 0;
  for (const report::Part& p : parts) total += p.n;
  if (total == 0) {
    out.push_back(Paragraph{"No VMs in this scan.", true});
    return;
  }
  Bars b;
  // The bars are shares of all VMs in these parts; the return above keeps the total from being
  // zero here.
  b.scale = static_cast<double>(total);
  for (const report::Part& p : parts)
    b.bars.push_back({p.label, static_cast<double>(p.n), report::plural(p.n, "VM", "VMs"),
                      report::pctString(static_cast<double>(p.n), b.scale), p.tone});
  out.push_back(std::move(b));
}

void hardware(std::vector<Block>& out, const report::Report& r) {
  out.push_back(Heading{2, "VM hardware versions"});
  const report::View* v = r.view("hwversion");
  if (notCollected(out, v)) return;
  if (!v || v->Rows.empty()) {
    out.push_back(Paragraph{"No VMs in this scan.", true});
    return;
  }
  // One line per version of each vCenter, its share of that vCenter's VMs.
  struct Version {
    std::string vcenter, text;
    double n = 0;
    int64_t vms = 0;
    size_t place = 0;  // where its vCenter first appears
  };
  std::map<std::string, size_t> placeOf;
  std::vector<Version> versions;
  std::map<std::pair<std::string, std::string_view>, size_t> at;
  std::map<std::string, int64_t> vmsOf;
  int64_t current = 0, available = 0, behind = 0, unknown = 0;
  for (size_t i = 0; i < v->Rows.size(); ++i) {
    const auto& c = v->Rows[i].Cells;  // VM, HW version, Host max, Cluster, Upgrade
    if (c.size() < 5) continue;
    std::string vc = leadOf(*v, i);
    ++vmsOf[vc];
    auto [it, fresh] = at.try_emplace({vc, c[1].text()}, versions.size());
    size_t place = placeOf.try_emplace(vc, placeOf.size()).first->second;
    if (fresh) versions.push_back({vc, cut(c[1].text()), c[1].num(), 0, place});
    ++versions[it->second].vms;
    switch (c[4].tone()) {
      case Tone::Ok:
        ++current;
        break;
      case Tone::Warn:
        ++behind;
        break;
      default:
        (c[4].text() == "Available" ? available : unknown) += 1;
    }
  }
  // Each vCenter's versions together, newest first.
  std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
    if (a.place != b.place) return a.place < b.place;
    return a.n > b.n;
  });
  out.push_back(Paragraph{
      fmt::format("Current: {} · upgrade available: {} · 4 or more versions behind: {} · unknown: {}",
                  current, available, behind, unknown)});
  TableLayout t({{"Hardware version", 0.4}, {"VMs", 0.3}, {"Share", 0.3}}, v->Lead.has_value());
  for (size_t i = 0; i < versions.size() && i < kTableLimit; ++i)
    t.add(versions[i].vcenter, {{versions[i].text},
                                {num(versions[i].vms)},
                                {report::pctString(static_cast<double>(versions[i].vms),
                                                   static_cast<double>(vmsOf[versions[i].vcenter]))}});
  out.push_back(t.take(versions.size()));
}

void licenses(std::vector<Block>& out, const report::Report& r) {
  out.push_back(Heading{2, "Licenses"});
  const report::View* v = r.view("licenses");
  if (notCollected(out, v)) return;
  if (!v || v->Rows.empty()) {
    out.push_back(Paragraph{"No licenses in this scan.", true});
    return;
  }
  TableLayout t({{"Product", 0.46}, {"Used", 0.18}, {"Total", 0.18}, {"Expires", 0.18}}, v->Lead.has_value());
  for (size_t i = 0; i < v->Rows.size() && t.rows() < kTableLimit; ++i) {
    const auto& c = v->Rows[i].Cells;  // Product, Key, Used, Total, Expires
    if (c.size() < 5) continue;
    t.add(leadOf(*v, i), {span(c[0]), span(c[2]), span(c[3]), span(c[4])});
  }
  out.push_back(t.take(v->Rows.size()));
}

// ---- Appendix -------------------------------------------------------------

void appendix(std::vector<Block>& out, const report::Report& r) {
  const inventory::Inventory& inv = r.index->inventory();
  out.push_back(Heading{1, "Appendix"});
  out.push_back(Heading{2, "Inventory counts"});
  // Rows of every vCenter together, as the views count them.
  TableLayout t({{"Group", 0.26}, {"View", 0.4}, {"Rows", 0.12}, {"Status", 0.22}}, false);
  const std::vector<report::Summary> summaries = r.Summaries();
  for (const report::Summary& s : summaries) {
    Span status = !s.Collected ? Span{"Not collected", Tone::Muted}
                  : s.Partial  ? Span{"Partial", Tone::Warn}
                               : Span{"Collected"};
    t.add({}, {{s.Group}, {s.Label}, {num(s.Count)}, status});
  }
  out.push_back(t.take(summaries.size()));

  out.push_back(Heading{2, "Sections not collected"});
  if (inv.NotCollected.empty()) {
    out.push_back(Paragraph{"Every section was collected.", true});
  } else {
    // The reasons of a combined scan name their vCenters themselves.
    TableLayout n({{"View", 0.3}, {"Reason", 0.7}}, false);
    // An imported file may name any number of views; list the first ones.
    for (size_t i = 0; i < inv.NotCollected.size() && i < kTableLimit; ++i) {
      const std::string& id = inv.NotCollected[i];
      auto reason = inv.NotCollectedReasons.find(id);
      n.add({},
            {{cut(report::viewLabel(id))},
             {reason == inv.NotCollectedReasons.end() ? std::string(report::kDash) : cut(reason->second)}});
    }
    out.push_back(n.take(inv.NotCollected.size()));
  }
  if (!inv.FilesUnlisted.empty()) {
    out.push_back(Heading{2, "Datastores whose files could not be listed"});
    const report::SourceNames& names = r.index->sources();
    TableLayout u({{"Datastore", 0.3}, {"Reason", 0.7}}, names.combined());
    for (size_t i = 0; i < inv.FilesUnlisted.size() && i < kTableLimit; ++i) {
      const inventory::UnlistedDatastore& d = inv.FilesUnlisted[i];
      u.add(names.of(d.Origin), {{orDash(d.Datastore)}, {orDash(d.Reason)}});
    }
    out.push_back(u.take(inv.FilesUnlisted.size()));
  }
}

}  // namespace

TableLayout::TableLayout(std::vector<Column> columns, bool vcenter)
    : vcenter_(vcenter), width_(columns.size()) {
  constexpr double kVCenterShare = 0.2;
  double sum = 0;
  for (const Column& c : columns) sum += c.share;
  const double room = vcenter ? 1 - kVCenterShare : 1;
  if (vcenter) {
    table_.columns.push_back("vCenter");
    table_.widths.push_back(kVCenterShare);
  }
  for (Column& c : columns) {
    table_.columns.push_back(std::move(c.header));
    table_.widths.push_back(sum > 0 ? c.share / sum * room : room / static_cast<double>(width_));
  }
}

TableLayout TableLayout::ofView(const report::View& v, std::vector<double> shares) {
  std::vector<Column> columns;
  for (size_t i = 0; i < v.Columns.size(); ++i)
    columns.push_back({v.Columns[i], shares.size() == v.Columns.size() ? shares[i] : 1.0});
  return TableLayout(std::move(columns), v.Lead.has_value());
}

void TableLayout::add(std::string_view vcenter, std::vector<Span> cells) {
  cells.resize(width_, Span{std::string(report::kDash)});
  if (vcenter_) cells.insert(cells.begin(), Span{orDash(vcenter)});
  table_.rows.push_back(std::move(cells));
}

void TableLayout::addViewRow(const report::View& v, size_t i) {
  std::vector<Span> cells;
  cells.reserve(v.Rows[i].Cells.size());
  for (const report::Cell& c : v.Rows[i].Cells) cells.push_back(span(c));
  add(leadOf(v, i), std::move(cells));
}

Table TableLayout::take(size_t total) {
  table_.more = andMore(total, table_.rows.size());
  return std::move(table_);
}

std::string andMore(size_t total, size_t shown) {
  // Empty when everything is shown. The comparison also keeps the unsigned subtraction from
  // wrapping round.
  return total > shown ? fmt::format("and {} more", total - shown) : std::string();
}

std::string estateName(const inventory::Inventory& inv) {
  if (inv.Sources.size() > 1) {
    std::vector<std::string> names;
    for (size_t i = 0; i < inv.Sources.size() && i < 2; ++i) names.push_back(orDash(inv.Sources[i].Server));
    // andMore gives "and 3 more" for five sources; dropping its first four characters leaves "3
    // more", and listed then adds its own "and": "a, b and 3 more".
    if (inv.Sources.size() > 2) names.push_back(andMore(inv.Sources.size(), 2).substr(4));
    return listed(names);
  }
  // The single Source is preferred when it names a server, then a list of one, and a dash when
  // neither helps.
  if (!inv.Source.Server.empty()) return cut(inv.Source.Server);
  if (inv.Sources.size() == 1) return orDash(inv.Sources[0].Server);
  return std::string(report::kDash);
}

std::string verdict(std::span<const report::Finding> findings, const inventory::Inventory& inv) {
  return verdictOf(groupFindings(findings, report::SourceNames(inv)), inv);
}

Document buildDocument(const report::Report& r, const Changes* c) {
  Document d;
  if (!r.index || !r.Overview) return d;
  const inventory::Inventory& inv = r.index->inventory();
  d.estate = estateName(inv);
  d.collectedAt = r.Overview->collectedAt;
  d.created = inv.AsOf(base::Time());
  d.title = "Kestrelmark report: " + d.estate;
  d.subject =
      fmt::format("Summary, risks, capacity and compliance of {}, collected {}", d.estate, d.collectedAt);

  std::vector<RuleGroup> groups = groupFindings(reportFindings(r), r.index->sources());
  summary(d.blocks, r, groups);
  if (c) changes(d.blocks, *c);
  risks(d.blocks, groups);
  capacity(d.blocks, r);
  d.blocks.push_back(Heading{1, "Compliance"});
  builds(d.blocks, r);
  tools(d.blocks, r);
  hardware(d.blocks, r);
  licenses(d.blocks, r);
  appendix(d.blocks, r);
  return d;
}

}  // namespace km::plus::pdf

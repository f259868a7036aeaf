/*
 * Turns a finished report into the ordered list of blocks (headings, paragraphs, tables, bars,
 * meters, risks) that make up the printed document. buildDocument is the entry: it groups the
 * findings by rule once, shares the groups between the summary and the risks, and then lets one
 * function per section append its blocks to the same vector. The order of those calls is the order
 * on paper. Long lists are cut and closed with an "and N more" line from andMore, and texts from
 * the inventory are shortened. The report itself is only read.
 */
#include "plus/pdf/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>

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

// The rows of `v` at the positions `order`, the first kTableLimit of them,
// with the "and N more" line.
void viewRows(Table& t, const report::View& v, const std::vector<size_t>& order) {
  // Scratch space lent to RowCells and used again for the next row, so the cells are copied into
  // Spans before the loop goes on.
  std::vector<report::Cell> buf;
  for (size_t i = 0; i < order.size() && i < kTableLimit; ++i) {
    std::vector<Span> row;
    for (const report::Cell& c : v.RowCells(order[i], buf)) row.push_back(span(c));
    t.rows.push_back(std::move(row));
  }
  // Measured against the full order: 25 positions show 20 rows and "and 5 more".
  t.more = andMore(order.size(), t.rows.size());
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
  // Null when the rule id is not known to the registry; groupTitle then falls back to `key`.
  const report::Rule* rule = nullptr;
  // A view of the finding's text, as are the keys of `seen` and the entries of `fixes`, so the
  // findings must outlive the group.
  std::string_view key;
  // Taken from the first finding of the rule and used for the whole group.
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
  // Object name to its position in `objects`. A position stays right when the vector grows, where
  // a pointer would not.
  std::unordered_map<std::string_view, size_t> seen;
  std::vector<std::string_view> fixes;
};

// Three findings of one rule, two on A and one on B, give one group with findings 3, A with `more`
// 1, and B with `more` 0. Groups appear in the order their rule is first met, so a sorted input
// keeps its order.
std::vector<RuleGroup> groupFindings(std::span<const report::Finding> findings) {
  std::vector<RuleGroup> groups;
  std::unordered_map<std::string_view, size_t> byRule;
  for (const report::Finding& f : findings) {
    // groups.size() is the position the new group is about to take. If the rule is known already,
    // the map keeps the old position and the value is ignored. The objects below use the same
    // trick.
    auto [it, fresh] = byRule.try_emplace(f.Rule, groups.size());
    if (fresh) {
      RuleGroup g;
      g.rule = report::rule(f.Rule);
      g.key = f.Rule;
      g.severity = f.Severity;
      groups.push_back(std::move(g));
    }
    // The reference is taken after the push_back, which may move the groups in memory.
    RuleGroup& g = groups[it->second];
    ++g.findings;
    auto [o, first] = g.seen.try_emplace(f.Object, g.objects.size());
    if (first)
      g.objects.push_back({f.Object, f.Text, 0});
    else
      ++g.objects[o->second].more;
    // Findings of one rule often share their advice, so a text is kept once, in the order first
    // met. The linear search suits a handful of fixes.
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
  Table t;
  t.columns = {"Server", "Product", "Source", "Collected"};
  t.widths = {0.3, 0.36, 0.12, 0.22};
  auto row = [&](const inventory::Source& s) {
    t.rows.push_back(
        {{orDash(s.Server)}, {orDash(s.FullName)}, {orDash(s.Kind)}, {report::fmtTime(s.CollectedAt)}});
  };
  // A scan without a list of sources is described by its single Source; otherwise the list is
  // shown up to the table limit.
  if (inv.Sources.empty()) {
    row(inv.Source);
  } else {
    for (size_t i = 0; i < inv.Sources.size() && i < kTableLimit; ++i) row(inv.Sources[i]);
    t.more = andMore(inv.Sources.size(), t.rows.size());
  }
  out.push_back(std::move(t));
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
  // An empty view still gets its heading and "None.", which tells the reader it was compared and
  // nothing differed.
  if (v.Rows.empty()) {
    out.push_back(Paragraph{"None.", true});
    return;
  }
  Table t;
  t.columns = v.Header();
  viewRows(t, v, inOrder(v.Rows.size()));
  // These columns come from the view and are not fixed here, so their widths are measured from the
  // rows just added.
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
  // One pass over the groups per severity gives the sections their order, while the groups inside
  // keep the order of the findings. Muted stands for everything that is neither critical nor
  // warning.
  for (Tone sev : {Tone::Crit, Tone::Warn, Tone::Muted}) {
    int64_t n = 0;
    for (const RuleGroup& g : groups)
      if (bucket(g.severity) == sev) n += g.findings;
    // A severity without findings gets no heading.
    if (n == 0) continue;
    out.push_back(Heading{2, fmt::format("{} ({})", report::severityWord(sev), n)});
    for (const RuleGroup& g : groups) {
      if (bucket(g.severity) != sev) continue;
      Risk k;
      k.severity = sev;
      k.title = groupTitle(g);
      // Counts distinct objects, while the heading above counts findings, so the two numbers can
      // differ.
      k.count = report::plural(static_cast<int64_t>(g.objects.size()), "object", "objects");
      for (size_t i = 0; i < g.objects.size() && i < kListLimit; ++i) {
        const auto& o = g.objects[i];
        std::string line = orDash(o.name) + ": " + cut(o.text);
        // This "more" is about further findings on the same object; k.more below is about further
        // objects.
        if (o.more > 0) line += fmt::format(" (and {} more)", o.more);
        k.objects.push_back(std::move(line));
      }
      k.more = andMore(g.objects.size(), k.objects.size());
      std::string fixes;
      // The different fixes of a rule become one line, such as "do this; do that".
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
    // A copy, so that sorting and cutting do not touch the report.
    m.rows = *ov.clusters;
    // Sorted before the cut, so the clusters dropped are the least full ones. Equal clusters keep
    // their order.
    std::stable_sort(m.rows.begin(), m.rows.end(), [](const report::Capacity& a, const report::Capacity& b) {
      return fullest(a) > fullest(b);
    });
    // Noted before the resize, which would otherwise hide how many were cut: 23 clusters give "and
    // 3 more".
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
    // The percentage is both the bar's value and its text; the labels are shortened like other
    // names from the inventory.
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
      // The last cell of a row holds the verdict on the group, and its Warn tone marks the ones to
      // look at.
      auto review = [&](size_t i) {
        const auto& cells = oc->Rows[i].Cells;
        return !cells.empty() && cells.back().tone() == Tone::Warn;
      };
      // Moves those rows to the front before viewRows cuts the list, so a warning is not lost
      // behind 20 harmless rows. The stable form keeps the inventory order within both parts.
      std::stable_partition(order.begin(), order.end(), review);
      Table t;
      t.columns = oc->Columns;
      t.widths = {0.28, 0.16, 0.16, 0.26, 0.14};
      // The fixed shares fit five columns. Should the view have another number, each column gets
      // an equal share, so there is still one width per column.
      if (t.widths.size() != t.columns.size())
        t.widths.assign(t.columns.size(), 1.0 / static_cast<double>(t.columns.size()));
      viewRows(t, *oc, order);
      out.push_back(Paragraph{"Warning thresholds: vCPU > 4 : 1, vRAM > 1.5 : 1, storage > 1 : 1.", true});
      out.push_back(std::move(t));
    }
  }

  out.push_back(Heading{2, "Snapshot age"});
  int64_t snaps = 0;
  // The total decides whether there is anything to draw and then serves as the scale. The zero
  // case is handled first, so the percentages are not worked out against zero.
  for (const report::Bar& s : ov.dashboard.snapshotAge) snaps += s.value;
  if (snaps == 0) {
    out.push_back(Paragraph{"No snapshots in this scan.", true});
  } else {
    Bars b;
    // With the total as scale, a bucket of 3 among 12 snapshots is a quarter.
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
  struct Build {
    std::string version, build;
    Span status;
    int64_t hosts = 0;
    size_t first = 0;
  };
  std::vector<Build> list;
  // Finds the list position for a version and build. The keys view the full cell texts, so two
  // builds that differ only after the cut-off stay apart.
  std::map<std::pair<std::string_view, std::string_view>, size_t> at;
  int64_t outOfSupport = 0;
  for (size_t i = 0; i < v->Rows.size(); ++i) {
    const auto& c = v->Rows[i].Cells;  // Host, Version, Build, Cluster, Status
    // The cells are read by position, so a row with fewer than five cannot be used.
    if (c.size() < 5) continue;
    auto [it, fresh] = at.try_emplace({c[1].text(), c[2].text()}, list.size());
    // The first host of a build supplies the status shown for all of them; the host count starts
    // at 0 and is raised on the next line.
    if (fresh) list.push_back({cut(c[1].text()), cut(c[2].text()), span(c[4]), 0, i});
    ++list[it->second].hosts;
    // Counted per host and not per build, to match the sentence below.
    if (c[4].tone() == Tone::Crit) ++outOfSupport;
  }
  // Builds out of support come first, then those with more hosts; the sort happens before the
  // table is cut, so the important ones stay in.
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
  Table t;
  t.columns = {"ESXi version", "Build", "Hosts", "Status"};
  t.widths = {0.3, 0.3, 0.15, 0.25};
  for (size_t i = 0; i < list.size() && i < kTableLimit; ++i)
    t.rows.push_back({{list[i].version}, {list[i].build}, {num(list[i].hosts)}, list[i].status});
  t.more = andMore(list.size(), t.rows.size());
  out.push_back(std::move(t));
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
  struct Version {
    std::string text;
    // The version as a number, used for sorting; `text` is what gets printed.
    double n = 0;
    int64_t vms = 0;
  };
  std::vector<Version> versions;
  std::unordered_map<std::string_view, size_t> at;
  int64_t current = 0, available = 0, behind = 0, unknown = 0;
  for (const report::Row& row : v->Rows) {
    const auto& c = row.Cells;  // VM, HW version, Host max, Cluster, Upgrade
    if (c.size() < 5) continue;
    // Grouped by the version's text as it stands in the cell; the first VM of a version supplies
    // its number.
    auto [it, fresh] = at.try_emplace(c[1].text(), versions.size());
    if (fresh) versions.push_back({cut(c[1].text()), c[1].num(), 0});
    ++versions[it->second].vms;
    // The tone of the Upgrade cell carries the class. The default branch covers two of them, so
    // the text has to tell "Available" from the rest, which count as unknown.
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
  // Newest first by number: 21 comes before 9, where comparing text would put 9 ahead.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return a.n > b.n; });
  out.push_back(Paragraph{
      fmt::format("Current: {} · upgrade available: {} · 4 or more versions behind: {} · unknown: {}",
                  current, available, behind, unknown)});
  Table t;
  t.columns = {"Hardware version", "VMs", "Share"};
  t.widths = {0.4, 0.3, 0.3};
  double all = static_cast<double>(v->Rows.size());
  for (size_t i = 0; i < versions.size() && i < kTableLimit; ++i)
    t.rows.push_back({{versions[i].text},
                      {num(versions[i].vms)},
                      {report::pctString(static_cast<double>(versions[i].vms), all)}});
  t.more = andMore(versions.size(), t.rows.size());
  out.push_back(std::move(t));
}

void licenses(std::vector<Block>& out, const report::Report& r) {
  out.push_back(Heading{2, "Licenses"});
  const report::View* v = r.view("licenses");
  if (notCollected(out, v)) return;
  if (!v || v->Rows.empty()) {
    out.push_back(Paragraph{"No licenses in this scan.", true});
    return;
  }
  Table t;
  t.columns = {"Product", "Used", "Total", "Expires"};
  t.widths = {0.46, 0.18, 0.18, 0.18};
  for (size_t i = 0; i < v->Rows.size() && i < kTableLimit; ++i) {
    const auto& c = v->Rows[i].Cells;  // Product, Key, Used, Total, Expires
    if (c.size() < 5) continue;
    // The cell at position 1, the license key, is left out, so keys do not end up in a document
    // that gets passed around.
    t.rows.push_back({span(c[0]), span(c[2]), span(c[3]), span(c[4])});
  }
  t.more = andMore(v->Rows.size(), t.rows.size());
  out.push_back(std::move(t));
}

// ---- Appendix -------------------------------------------------------------

void appendix(std::vector<Block>& out, const report::Report& r) {
  const inventory::Inventory& inv = r.index->inventory();
  out.push_back(Heading{1, "Appendix"});
  out.push_back(Heading{2, "Inventory counts"});
  Table t;
  t.columns = {"Group", "View", "Rows", "Status"};
  t.widths = {0.26, 0.4, 0.12, 0.22};
  // The views are listed whole, without the table limit, as this is the full record of what the
  // report holds.
  for (const report::Summary& s : r.Summaries()) {
    // "Not collected" is tested first and wins over "Partial".
    Span status = !s.Collected ? Span{"Not collected", Tone::Muted}
                  : s.Partial  ? Span{"Partial", Tone::Warn}
                               : Span{"Collected"};
    t.rows.push_back({{s.Group}, {s.Label}, {num(s.Count)}, status});
  }
  out.push_back(std::move(t));

  out.push_back(Heading{2, "Sections not collected"});
  if (inv.NotCollected.empty()) {
    out.push_back(Paragraph{"Every section was collected.", true});
  } else {
    Table n;
    n.columns = {"View", "Reason"};
    n.widths = {0.3, 0.7};
    // An imported file may name any number of views; list the first ones.
    for (size_t i = 0; i < inv.NotCollected.size() && i < kTableLimit; ++i) {
      const std::string& id = inv.NotCollected[i];
      auto reason = inv.NotCollectedReasons.find(id);
      n.rows.push_back(
          {{cut(report::viewLabel(id))},
           {reason == inv.NotCollectedReasons.end() ? std::string(report::kDash) : cut(reason->second)}});
    }
    n.more = andMore(inv.NotCollected.size(), n.rows.size());
    out.push_back(std::move(n));
  }
  // This section appears only when there is something to list, unlike the one above, which states
  // that nothing is missing.
  if (!inv.FilesUnlisted.empty()) {
    out.push_back(Heading{2, "Datastores whose files could not be listed"});
    Table u;
    u.columns = {"Datastore", "Reason"};
    u.widths = {0.3, 0.7};
    for (size_t i = 0; i < inv.FilesUnlisted.size() && i < kTableLimit; ++i)
      u.rows.push_back({{orDash(inv.FilesUnlisted[i].Datastore)}, {orDash(inv.FilesUnlisted[i].Reason)}});
    u.more = andMore(inv.FilesUnlisted.size(), u.rows.size());
    out.push_back(std::move(u));
  }
}

}  // namespace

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

// For callers that need just the sentence; buildDocument groups the findings itself and reaches
// the same text through summary.
std::string verdict(std::span<const report::Finding> findings, const inventory::Inventory& inv) {
  return verdictOf(groupFindings(findings), inv);
}

Document buildDocument(const report::Report& r, const Changes* c) {
  Document d;
  // The sections below dereference both without checking, so a report that lacks either gives an
  // empty document.
  if (!r.index || !r.Overview) return d;
  const inventory::Inventory& inv = r.index->inventory();
  d.estate = estateName(inv);
  d.collectedAt = r.Overview->collectedAt;
  d.created = inv.AsOf(base::Time());
  d.title = "Kestrelmark report: " + d.estate;
  d.subject =
      fmt::format("Summary, risks, capacity and compliance of {}, collected {}", d.estate, d.collectedAt);

  // Grouped once, so the verdict and the risks cannot disagree about counts or titles.
  std::vector<RuleGroup> groups = groupFindings(reportFindings(r));
  summary(d.blocks, r, groups);
  // Without a comparison the whole section is absent, heading included.
  if (c) changes(d.blocks, *c);
  risks(d.blocks, groups);
  capacity(d.blocks, r);
  // The heading is added here because four functions fill this section, each with its own
  // second-level heading.
  d.blocks.push_back(Heading{1, "Compliance"});
  builds(d.blocks, r);
  tools(d.blocks, r);
  hardware(d.blocks, r);
  licenses(d.blocks, r);
  appendix(d.blocks, r);
  return d;
}

}  // namespace km::plus::pdf

#include "report/overview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "report/builders.hpp"
#include "report/format.hpp"
#include "report/registry.hpp"

namespace km::report {

namespace {

using inventory::Datastore;
using inventory::Host;
using inventory::VM;

// Scales memory figures held in MB up to bytes, so that they can be divided by capacities held in
// bytes.
constexpr int64_t kMiB = 1024 * 1024;
constexpr size_t kMaxNameRunes = 200;

std::string num(int64_t n) { return fmt::format("{}", n); }

// The first three names joined by ", ", then " and N more".
template <class Names>
std::string firstThree(const Names& names) {
  std::string out;
  size_t n = 0;
  for (const auto& name : names) {
    if (n == 3) break;
    if (n > 0) out += ", ";
    out += name;
    ++n;
  }
  // Five names a to e give "a, b, c and 2 more". The tail relies on names.size() being the full
  // count, so a caller that passes an already shortened list has to add the tail itself, as
  // unlistedEntry does.
  if (names.size() > 3) out += fmt::format(" and {} more", names.size() - 3);
  return out;
}

// An empty state counts as connected, so a host without a recorded state does not show up as
// disconnected.
bool hostUp(const Host& h) { return h.ConnectionState.empty() || h.ConnectionState == "connected"; }

bool outOfSupport(const Host& h) {
  int64_t major = esxiMajor(h.Version);
  // A major version below 1 is not counted as old, so such a host stays out of the "out of
  // support" number.
  return major >= 1 && major <= 7;
}

// Exact comparisons of a free share against a threshold in whole percent:
// free / capacity * 100 < pct, for capacity > 0.
bool freeBelow(int64_t free, int64_t capacity, int64_t pct) {
  // The products are taken in 128 bits, because free * 100 leaves the int64_t range once free
  // passes about 9.2e16 bytes. The edge is exclusive: free 15 of 100 against 15 compares 1500 <
  // 1500 and is false.
  return static_cast<__int128>(free) * 100 < static_cast<__int128>(capacity) * pct;
}

// The limits are strict, so exactly 10 gives Warn and exactly 15 gives Ok. These are the same
// edges that datastoreFigure draws with freeBelow.
Tone freeTone(double floored) {
  if (floored < 10) return Tone::Crit;
  if (floored < 15) return Tone::Warn;
  return Tone::Ok;
}

KPI vmFigure(const inventory::Inventory& inv) {
  int64_t on = 0, off = 0;
  for (const VM& vm : inv.VMs) {
    if (vm.Template) continue;
    (vm.PoweredOn() ? on : off)++;
  }
  // The total is the sum of the two counters, so the parts add up to the headline. Templates are
  // in neither, and a suspended VM falls on the off side because it is not powered on.
  return KPI{"Virtual machines", num(on + off), fmt::format("{} on \u00b7 {} off or suspended", on, off),
             "vms", nonEmpty({{"on", on, Tone::Ok}, {"off or suspended", off, Tone::Muted}})};
}

KPI hostFigure(const inventory::Inventory& inv) {
  int64_t conn = 0, maint = 0, disc = 0, old = 0;
  for (const Host& h : inv.Hosts) {
    // The connection is tested first, so a disconnected host in maintenance counts as disconnected
    // alone. One host raises one counter, and the three parts add up to the number of hosts.
    if (!hostUp(h))
      ++disc;
    else if (h.InMaintenance)
      ++maint;
    else
      ++conn;
    // Counted apart from the state: a disconnected host with major version 6 raises both disc and
    // old.
    if (outOfSupport(h)) ++old;
  }
  int64_t clusters = static_cast<int64_t>(inv.Clusters.size());
  return KPI{"ESXi hosts", num(static_cast<int64_t>(inv.Hosts.size())),
             plural(clusters, "cluster", "clusters") + fmt::format(" \u00b7 {} out of support", old), "hosts",
             nonEmpty({{"connected", conn, Tone::Ok},
                       {"maintenance", maint, Tone::Warn},
                       {"disconnected", disc, Tone::Crit}})};
}

KPI datastoreFigure(const inventory::Inventory& inv) {
  int64_t capacity = 0, used = 0;
  int64_t crit = 0, warn = 0, down = 0, unknown = 0;
  std::unordered_set<std::string> urls;
  for (const Datastore& ds : inv.Datastores) {
    // One datastore seen through several records of one vCenter counts once
    // in the sums; each vCenter's records count on their own.
    if (ds.URL.empty() || urls.insert(ds.Origin + '\x1f' + ds.URL).second) {
      capacity = satAdd(capacity, ds.CapacityBytes);
      used = satAdd(used, satSub(ds.CapacityBytes, ds.FreeBytes));
    }
    if (!ds.Accessible)
      ++down;
    else if (ds.CapacityBytes <= 0)
      ++unknown;
    else if (freeBelow(ds.FreeBytes, ds.CapacityBytes, 10))
      ++crit;
    else if (freeBelow(ds.FreeBytes, ds.CapacityBytes, 15))
      ++warn;
  }
  int64_t total = static_cast<int64_t>(inv.Datastores.size());
  int64_t healthy = total - crit - warn - down - unknown;
  return KPI{"Datastores", num(total),
             pctString(static_cast<double>(used), static_cast<double>(capacity)) +
                 fmt::format(" used \u00b7 {} under 15% free", crit + warn),
             "datastores",
             nonEmpty({{"healthy", healthy, Tone::Ok},
                       {"10\u201315% free", warn, Tone::Warn},
                       {"under 10% free", crit, Tone::Crit},
                       {"inaccessible", down, Tone::Crit},
                       {"capacity unknown", unknown, Tone::Muted}})};
}

KPI snapshotFigure(const Index& ix) {
  int64_t all = 0, older = 0;
  for (const VM& vm : ix.inventory().VMs) {
    if (vm.Template) continue;
    for (const auto& s : vm.Snapshots) {
      ++all;
      // Exactly 30 days is not yet older. The same edge lies between the second and third bar of
      // snapshotAge.
      if (days(ix.now(), s.Created) > 30) ++older;
    }
  }
  return KPI{"Snapshots", num(all), fmt::format("{} older than 30 days", older), "snapshots",
             nonEmpty({{"up to 30 days old", all - older, Tone::Ok}, {"older", older, Tone::Crit}})};
}

KPI findingsFigure(std::span<const Finding> findings) {
  int64_t crit = 0, warn = 0, info = 0;
  for (const Finding& f : findings) {
    // A tone other than Crit or Warn counts as info, so the three parts add up to the number of
    // findings.
    if (f.Severity == Tone::Crit)
      ++crit;
    else if (f.Severity == Tone::Warn)
      ++warn;
    else
      ++info;
  }
  return KPI{
      "Findings", num(static_cast<int64_t>(findings.size())),
      fmt::format("{} critical \u00b7 {} warning", crit, warn), "health",
      nonEmpty({{"critical", crit, Tone::Crit}, {"warning", warn, Tone::Warn}, {"info", info, Tone::Muted}})};
}

// The entry for datastores whose files could not be listed.
Attention unlistedEntry(const Index& ix, std::span<const inventory::UnlistedDatastore> unlisted) {
  std::vector<std::string> names;
  for (size_t i = 0; i < unlisted.size() && i < 3; ++i)
    names.push_back(
        ix.sources().label(unlisted[i].Origin, base::utf8::ellipsize(unlisted[i].Datastore, kMaxNameRunes)));
  std::string sub = firstThree(names);
  if (unlisted.size() > 3) sub += fmt::format(" and {} more", unlisted.size() - 3);
  return Attention{Tone::Muted,
                   "Datastore files incomplete: " +
                       plural(static_cast<int64_t>(unlisted.size()), "datastore", "datastores") +
                       " not listed",
                   std::move(sub),
                   "files",
                   {},
                   {}};
}

std::vector<Capacity> capacityRows(const Index& ix) {
  std::vector<Capacity> out;
  for (const ClusterGroup& g : ix.clusterGroups()) {
    if (!g.cluster) continue;
    const ClusterTotals& t = ix.totals(g.key);
    int64_t hosts = static_cast<int64_t>(ix.hostsByCluster(g.key).size());
    out.push_back(Capacity{
        ix.sources().label(g.key.origin, g.cluster->Name),
        plural(hosts, "host", "hosts") + " \u00b7 " + plural(t.vms, "VM", "VMs"),
        pctRound(static_cast<double>(t.cpuUsed), static_cast<double>(t.cpuCap)),
        pctRound(static_cast<double>(t.memUsedMB) * kMiB, static_cast<double>(t.memBytes)),
        pctRound(static_cast<double>(t.dsUsed), static_cast<double>(t.dsCap)),
    });
  }
  return out;
}

// Sorts bars by value, largest first, then by label in byte order.
void sortBars(std::vector<Bar>& bars) {
  // Bars equal in both value and label keep their input order, because the sort is stable.
  std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.label < b.label;
  });
}

// With `limit` or more bars, the first `keep` stay and one bar "Other"
// carries the sum of the rest.
void foldOther(std::vector<Bar>& bars, size_t limit, size_t keep) {
  // Expects sorted bars and a keep no larger than limit; otherwise the resize below could add
  // blank bars. With limit 10 and keep 8, nine bars stay nine, while ten become eight plus
  // "Other", so a lone bar is not folded.
  if (bars.size() < limit) return;
  int64_t rest = 0;
  for (size_t i = keep; i < bars.size(); ++i) rest += bars[i].value;
  bars.resize(keep);
  // Appended after sorting, so "Other" stays last even when its sum is the largest value.
  bars.push_back(Bar{"Other", rest, {}, Tone::None, {}});
}

void writeParts(base::JsonWriter& w, const std::vector<Part>& parts) {
  w.beginArray();
  for (const Part& p : parts) writeJSON(w, p);
  w.endArray();
}

template <class T>
void writeList(base::JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key);
  w.beginArray();
  // The overload is picked by the element type, so one template serves host loads, bars, key
  // figures, capacities and attention entries.
  for (const T& item : items) writeJSON(w, item);
  w.endArray();
}

}  // namespace

int64_t pctRound(double part, double whole) {
  // Written as a negation so that a NaN whole also returns 0; whole <= 0 would let NaN through.
  if (!(whole > 0)) return 0;
  double p = part / whole * 100;
  // NaN and values out of range are dealt with before the cast below, because converting them to
  // an integer is undefined behaviour.
  if (std::isnan(p) || p < 0) return 0;
  if (p > 100) return 100;
  // 1 of 8 is 12.5 and gives 13.
  return static_cast<int64_t>(std::round(p));
}

std::vector<Part> nonEmpty(std::vector<Part> parts) {
  // If every count is 0 the result is empty, and the KPI is then written without its "parts" key.
  std::erase_if(parts, [](const Part& p) { return p.n == 0; });
  return parts;
}

std::string secondsText(base::Duration d) {
  constexpr base::Duration s = base::kSecond;
  // Round to whole seconds, halves away from zero, without overflowing.
  bool neg = d < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  // The remainder is below one second, so doubling it cannot overflow. For 1.5 seconds the
  // quotient is 1 and the doubled remainder equals one second, which gives 2.
  uint64_t secs = mag / s + ((mag % s) * 2 >= static_cast<uint64_t>(s) ? 1 : 0);
  // Returns before the sign is added, so -0.4 seconds reads "0s" and not "-0s".
  if (secs == 0) return "0s";
  // Smaller units are kept at 0 once a larger one is present: 3720 seconds gives 1, 2 and 0,
  // written "1h2m0s".
  uint64_t h = secs / 3600, m = secs / 60 % 60, sec = secs % 60;
  std::string out = neg ? "-" : "";
  if (h > 0)
    out += fmt::format("{}h{}m{}s", h, m, sec);
  else if (m > 0)
    out += fmt::format("{}m{}s", m, sec);
  else
    out += fmt::format("{}s", sec);
  return out;
}

std::vector<HostLoad> hostLoad(const Index& ix) {
  const inventory::Inventory& inv = ix.inventory();
  const SourceNames& names = ix.sources();
  // A name held by several clusters of one vCenter sorts at the last of
  // them; a name that is no cluster's (a standalone host's "") after all
  // clusters. Clusters of different vCenters never share a place.
  std::unordered_map<std::string, size_t> pos;
  for (size_t i = 0; i < inv.Clusters.size(); ++i)
    pos[inv.Clusters[i].Origin + '\x1f' + inv.Clusters[i].Name] = i;
  struct Entry {
    size_t pos;
    HostLoad load;
  };
  std::vector<Entry> entries;
  entries.reserve(inv.Hosts.size());
  for (const Host& h : inv.Hosts) {
    auto it = pos.find(h.Origin + '\x1f' + h.Cluster);
    entries.push_back(
        Entry{it == pos.end() ? inv.Clusters.size() : it->second,
              HostLoad{names.label(h.Origin, h.Name),
                       h.Cluster.empty() ? h.Cluster : names.label(h.Origin, h.Cluster),
                       pctRound(static_cast<double>(h.CPUUsageMHz),
                                static_cast<double>(h.CPUCores) * static_cast<double>(h.CPUMHz)),
                       pctRound(static_cast<double>(h.MemUsageMB) * kMiB, static_cast<double>(h.MemoryBytes)),
                       hostUp(h)}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.pos != b.pos) return a.pos < b.pos;
    return a.load.name < b.load.name;
  });
  std::vector<HostLoad> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.load));
  return out;
}

std::vector<Bar> findingAreas(std::span<const Finding> findings) {
  std::vector<Bar> bars;
  // Maps a view to an index into bars and not to a pointer, because push_back may move the bars.
  std::unordered_map<std::string_view, size_t> byView;
  for (const Finding& f : findings) {
    // bars.size() is taken before the push, so for a new view it is the index of the bar about to
    // be added. For a known view the stored index stays.
    auto [it, fresh] = byView.try_emplace(f.View, bars.size());
    if (fresh) bars.push_back(Bar{std::string(viewLabel(f.View)), 0, {}, Tone::None, std::string(f.View)});
    ++bars[it->second].value;
  }
  sortBars(bars);
  foldOther(bars, 10, 8);
  return bars;
}

std::vector<Bar> fullestDatastores(const Index& ix) {
  std::vector<Bar> bars;
  for (const Datastore& ds : ix.inventory().Datastores) {
    if (ds.CapacityBytes <= 0) continue;
    double free = freePct(ds.FreeBytes, ds.CapacityBytes);
    bars.push_back(Bar{ix.sources().label(ds.Origin, ds.Name),
                       pctRound(static_cast<double>(ds.CapacityBytes) - static_cast<double>(ds.FreeBytes),
                                static_cast<double>(ds.CapacityBytes)),
                       pctText(free) + " free",
                       freeTone(free),
                       {}});
  }
  sortBars(bars);
  if (bars.size() > 8) bars.resize(8);
  return bars;
}

std::vector<Bar> snapshotAge(const Index& ix) {
  int64_t week = 0, month = 0, quarter = 0, older = 0;
  for (const VM& vm : ix.inventory().VMs) {
    if (vm.Template) continue;
    for (const auto& s : vm.Snapshots) {
      int64_t d = days(ix.now(), s.Created);
      // The upper edges are inclusive: 7 falls in the first bar, 8 and 30 in the second, 90 in the
      // third. A value of 0 or less also lands in the first.
      if (d <= 7)
        ++week;
      else if (d <= 30)
        ++month;
      else if (d <= 90)
        ++quarter;
      else
        ++older;
    }
  }
  return {
      Bar{"\u2264 7 days", week, {}, Tone::None, "snapshots"},
      Bar{"8\u201330 days", month, {}, Tone::None, "snapshots"},
      Bar{"31\u201390 days", quarter, {}, Tone::Crit, "snapshots"},
      Bar{"> 90 days", older, {}, Tone::Crit, "snapshots"},
  };
}

std::vector<Bar> guestOS(const Index& ix) {
  std::vector<Bar> bars;
  std::unordered_map<std::string_view, size_t> byOS;
  for (const VM& vm : ix.inventory().VMs) {
    if (vm.Template) continue;
    // The view refers to a string of the VM or to a literal, and both outlive byOS. GuestOS wins
    // over ConfiguredOS when both are set.
    std::string_view os = !vm.GuestOS.empty()        ? std::string_view(vm.GuestOS)
                          : !vm.ConfiguredOS.empty() ? std::string_view(vm.ConfiguredOS)
                                                     : std::string_view("Unknown");
    auto [it, fresh] = byOS.try_emplace(os, bars.size());
    if (fresh) bars.push_back(Bar{std::string(os), 0, {}, Tone::None, "vms"});
    ++bars[it->second].value;
  }
  sortBars(bars);
  // Six systems stay as they are; seven or more become the top five plus "Other", which unlike the
  // rest carries no view.
  foldOther(bars, 7, 5);
  return bars;
}

std::vector<Part> toolsSplit(const Index& ix) {
  int64_t current = 0, upgrade = 0, notRunning = 0, notInstalled = 0, off = 0, unknown = 0;
  for (const VM& vm : ix.inventory().VMs) {
    if (vm.Template) continue;
    State s = toolsState(vm);
    // The order of the tests decides the result. The two texts are compared before the Muted tone,
    // or VMs with a muted "Not installed" or "Unknown" would be counted as off. The literals have
    // to match the text of toolsState exactly.
    if (s.tone == Tone::Warn)
      ++upgrade;
    else if (s.tone == Tone::Crit)
      ++notRunning;
    else if (s.text == "Not installed")
      ++notInstalled;
    else if (s.text == "Unknown")
      ++unknown;
    else if (s.tone == Tone::Muted)
      ++off;
    else
      ++current;
  }
  return nonEmpty({{"Current", current, Tone::Ok},
                   {"Upgrade available", upgrade, Tone::Warn},
                   {"Not running", notRunning, Tone::Crit},
                   {"Not installed", notInstalled, Tone::Muted},
                   {"VM off", off, Tone::Muted},
                   {"Unknown", unknown, Tone::Muted}});
}

namespace {

// The Overview; `readFindings` gives the findings. The parts that read only
// the index are queued first, so that other threads work on them while this
// one waits for the findings (another may be computing them).
Overview assemble(const Index& ix, const std::function<std::span<const Finding>()>& readFindings) {
  const inventory::Inventory& inv = ix.inventory();
  Overview o;
  o.server = inv.Source.Server;
  o.sourceKind = inv.Source.Kind;
  o.collectedAt = fmtTime(inv.Source.CollectedAt);
  o.duration = secondsText(inv.Source.Duration);
  // Each part into its own member: one task each.
  std::vector<KPI> figures(4);
  report::Dashboard& d = o.dashboard;
  base::TaskGroup parts;
  parts.run([&] { figures = {vmFigure(inv), hostFigure(inv), datastoreFigure(inv), snapshotFigure(ix)}; });
  if (!inv.Clusters.empty()) parts.run([&] { o.clusters = capacityRows(ix); });
  parts.run([&] { d.hostLoad = hostLoad(ix); });
  parts.run([&] { d.datastores = fullestDatastores(ix); });
  parts.run([&] { d.snapshotAge = snapshotAge(ix); });
  parts.run([&] { d.guestOs = guestOS(ix); });
  parts.run([&] { d.tools = toolsSplit(ix); });
  const std::span<const Finding> findings = readFindings();
  o.findings = static_cast<int64_t>(findings.size());
  KPI findingsKPI;
  parts.run([&] { findingsKPI = findingsFigure(findings); });
  parts.run([&] {
    o.attention = attention(findings, ix.sources());
    if (!inv.FilesUnlisted.empty()) o.attention.push_back(unlistedEntry(ix, inv.FilesUnlisted));
  });
  parts.run([&] { d.findingAreas = findingAreas(findings); });
  parts.wait();
  o.kpis = std::move(figures);
  o.kpis.push_back(std::move(findingsKPI));
  return o;
}

}  // namespace

Overview buildOverview(const Index& ix, std::span<const Finding> findings) {
  // Uses the caller's findings in place of the index's own. They need to stay valid during this
  // call, as the tasks are joined before it returns.
  return assemble(ix, [&] { return findings; });
}

std::shared_ptr<const Overview> overview(const Index& ix) {
  // The lambda puts off findings(ix) until assemble has queued the tasks that do not need it.
  return std::make_shared<const Overview>(
      assemble(ix, [&] { return std::span<const Finding>(findings(ix)); }));
}

void writeJSON(base::JsonWriter& w, const Part& p) {
  w.beginObject();
  w.member("label", p.label);
  w.member("n", p.n);
  w.member("tone", toneText(p.tone));
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const KPI& k) {
  w.beginObject();
  w.member("label", k.label);
  w.member("value", k.value);
  w.member("sub", k.sub);
  w.member("view", k.view);
  if (!k.parts.empty()) {
    w.key("parts");
    writeParts(w, k.parts);
  }
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const Capacity& c) {
  w.beginObject();
  w.member("name", c.name);
  w.member("meta", c.meta);
  w.member("cpu", c.cpu);
  w.member("memory", c.memory);
  w.member("storage", c.storage);
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const HostLoad& h) {
  w.beginObject();
  w.member("name", h.name);
  w.member("cluster", h.cluster);
  w.member("cpu", h.cpu);
  w.member("memory", h.memory);
  w.member("up", h.up);
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const Bar& b) {
  w.beginObject();
  w.member("label", b.label);
  w.member("value", b.value);
  if (!b.note.empty()) w.member("note", b.note);
  if (b.tone != Tone::None) w.member("tone", toneText(b.tone));
  if (!b.view.empty()) w.member("view", b.view);
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const report::Dashboard& d) {
  w.beginObject();
  writeList(w, "hostLoad", d.hostLoad);
  writeList(w, "findingAreas", d.findingAreas);
  writeList(w, "datastores", d.datastores);
  writeList(w, "snapshotAge", d.snapshotAge);
  writeList(w, "guestOs", d.guestOs);
  w.key("tools");
  writeParts(w, d.tools);
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const Overview& o) {
  w.beginObject();
  w.member("server", o.server);
  w.member("sourceKind", o.sourceKind);
  w.member("collectedAt", o.collectedAt);
  w.member("duration", o.duration);
  writeList(w, "kpis", o.kpis);
  writeList(w, "attention", o.attention);
  // A null differs from an empty array here: null means the inventory has no clusters at all.
  if (o.clusters)
    writeList(w, "clusters", *o.clusters);
  else {
    w.key("clusters");
    w.null();
  }
  w.member("findings", o.findings);
  w.key("dashboard");
  writeJSON(w, o.dashboard);
  w.endObject();
}

}  // namespace km::report

#include "report/overview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/builders.hpp"
#include "report/index.hpp"

namespace km::report {
namespace {

using inventory::Datastore;
using inventory::Host;
using inventory::Inventory;
using inventory::VM;

// Fixed clock handed to each Index, so that results don't depend on the day of the run. Snapshot
// ages are built as offsets from it.
const base::Time kNow = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);
constexpr int64_t kDay = 24 * base::kHour;
// The literal is widened before the shift so that products such as 8 * kGiB are computed in 64
// bits; they would not fit in a 32-bit int.
constexpr int64_t kGiB = int64_t{1} << 30;

// The Index lives only for the length of this call, so the overview is handed back by value rather
// than as a pointer or reference.
Overview build(const Inventory& inv) {
  Index ix(inv, kNow);
  return *overview(ix);
}

std::string json(const Overview& o) {
  std::string out;
  base::JsonWriter w(out);
  writeJSON(w, o);
  return out;
}

// Writes any iterable of items as one JSON array, which lets a case compare a list of parts or
// bars without the rest of the page. An Overview still goes to the overload above, because a
// non-template function wins over a template on an equal match.
template <class T>
std::string json(const T& v) {
  std::string out;
  base::JsonWriter w(out);
  w.beginArray();
  for (const auto& x : v) writeJSON(w, x);
  w.endArray();
  return out;
}

// A host that is connected and counts as in support. A new default here would shift the host
// counts of several cases.
Host host(std::string name, std::string cluster = "") {
  Host h;
  h.Name = std::move(name);
  h.Cluster = std::move(cluster);
  h.Version = "8.0.3";
  h.ConnectionState = "connected";
  return h;
}

// A running VM whose tools land in the "Current" group. The tools fields are set even for a VM
// created as powered off, which ToolsSplit relies on.
VM vm(std::string name, std::string power = "poweredOn") {
  VM v;
  v.Name = std::move(name);
  v.PowerState = std::move(power);
  v.Tools.VersionStatus = "guestToolsCurrent";
  v.Tools.RunningStatus = "guestToolsRunning";
  return v;
}

// Accessible has to be set, since an inaccessible datastore is counted in a group of its own
// whatever its free space. The URL identifies the underlying storage: two entries with the same
// URL add to the used share only once.
Datastore datastore(std::string name, int64_t cap, int64_t free, std::string url = "") {
  Datastore ds;
  ds.Name = std::move(name);
  ds.CapacityBytes = cap;
  ds.FreeBytes = free;
  ds.URL = std::move(url);
  ds.Accessible = true;
  return ds;
}

TEST(OverviewTest, PctRoundAndSecondsText) {
  // Halves round up: 1 of 8 is 12.5 and gives 13, where rounding to even would give 12. A whole of
  // zero or less gives 0 instead of dividing, and results are held to 0..100, so 150 of 100 is 100
  // and -5 of 100 is 0.
  struct {
    double part, whole;
    int64_t want;
  } pcts[] = {{1, 8, 13}, {3, 8, 38},      {1, 3, 33},   {5, 0, 0},
              {5, -1, 0}, {150, 100, 100}, {-5, 100, 0}, {0, 100, 0}};
  for (const auto& c : pcts) EXPECT_EQ(pctRound(c.part, c.whole), c.want) << c.part << "/" << c.whole;

  // Durations round to the nearest second with halves away from zero, so 500 ms is "1s" and -1500
  // ms is "-2s". Once a larger unit appears the smaller ones stay even when zero, as in "1h0m12s"
  // and "2m0s".
  struct {
    base::Duration d;
    std::string want;
  } durs[] = {{0, "0s"},
              {499 * base::kMillisecond, "0s"},
              {500 * base::kMillisecond, "1s"},
              {45 * base::kSecond + 400 * base::kMillisecond, "45s"},
              {3 * base::kMinute + 7 * base::kSecond, "3m7s"},
              {base::kHour + 12 * base::kSecond, "1h0m12s"},
              {2 * base::kMinute, "2m0s"},
              {-1500 * base::kMillisecond, "-2s"}};
  for (const auto& c : durs) EXPECT_EQ(secondsText(c.d), c.want) << c.d;
}

TEST(OverviewTest, HeaderFacts) {
  // Seconds are cut, not rounded: 14:05:59 still shows 14:05. The zone is shown by name when the
  // time has one and as a numeric offset otherwise, and an unset time becomes a dash.
  struct {
    base::Time at;
    std::string want;
  } cases[] = {
      {base::Time::fromCivil(2026, 3, 1, 14, 5, 59, 0, 3600, "CET"), "2026-03-01 14:05 CET"},
      {base::Time::fromCivil(2026, 3, 1, 14, 5, 0, 0, 7200), "2026-03-01 14:05 +0200"},
      {*base::Time::parseRFC3339("2026-03-01T14:05:00Z"), "2026-03-01 14:05 UTC"},
      {base::Time(), "\u2014"},
  };
  for (const auto& c : cases) {
    Inventory inv;
    inv.Source.Server = "vc01.example.com";
    inv.Source.Kind = "imported";
    inv.Source.CollectedAt = c.at;
    // 187.6 seconds round to 188, which is 3 minutes and 8 seconds.
    inv.Source.Duration = 187 * base::kSecond + 600 * base::kMillisecond;
    Overview o = build(inv);
    EXPECT_EQ(o.collectedAt, c.want);
    EXPECT_EQ(o.server, "vc01.example.com");
    EXPECT_EQ(o.sourceKind, "imported");
    EXPECT_EQ(o.duration, "3m8s");
  }
}

TEST(OverviewTest, EmptyInventoryJSON) {
  // With no data the five figures and four snapshot age bars are still present with zeros, while
  // the other charts are empty arrays. Clusters are null rather than an empty array, and figures
  // without parts leave that field out. The writer escapes the greater-than sign, so the raw
  // string holds the escape sequence itself.
  Overview o = build(Inventory{});
  EXPECT_EQ(
      json(o),
      R"({"server":"","sourceKind":"","collectedAt":"—","duration":"0s","kpis":[)"
      R"({"label":"Virtual machines","value":"0","sub":"0 on · 0 off or suspended","view":"vms"},)"
      R"({"label":"ESXi hosts","value":"0","sub":"0 clusters · 0 out of support","view":"hosts"},)"
      R"({"label":"Datastores","value":"0","sub":"0% used · 0 under 15% free","view":"datastores"},)"
      R"({"label":"Snapshots","value":"0","sub":"0 older than 30 days","view":"snapshots"},)"
      R"({"label":"Findings","value":"0","sub":"0 critical · 0 warning","view":"health"}],)"
      R"("attention":[],"clusters":null,"findings":0,"dashboard":{"hostLoad":[],"findingAreas":[],)"
      R"("datastores":[],"snapshotAge":[{"label":"≤ 7 days","value":0,"view":"snapshots"},)"
      R"({"label":"8–30 days","value":0,"view":"snapshots"},)"
      R"({"label":"31–90 days","value":0,"tone":"crit","view":"snapshots"},)"
      R"({"label":"\u003e 90 days","value":0,"tone":"crit","view":"snapshots"}],"guestOs":[],"tools":[]}})");
}

TEST(OverviewTest, VMAndHostFigures) {
  Inventory inv;
  // Only "a" and "b" count as on; the empty power state of "e" falls in with off and suspended.
  // The template added next is powered on yet appears in neither the total nor the parts, hence 5
  // and not 6.
  inv.VMs = {vm("a"), vm("b"), vm("c", "poweredOff"), vm("d", "suspended"), vm("e", "")};
  VM tmpl = vm("t");
  tmpl.Template = true;
  inv.VMs.push_back(tmpl);
  // Each host lands in exactly one state, and disconnected outranks maintenance, as "d" shows. The
  // blank connection state counts as connected, giving 2 with "o". A blank version is not counted
  // as out of support, so only the 7.0.3 host is.
  Host maint = host("m"), disc = host("d"), old = host("o"), blank = host("b");
  maint.InMaintenance = true;
  disc.ConnectionState = "disconnected";
  disc.InMaintenance = true;
  old.Version = "7.0.3";
  blank.ConnectionState = "";
  blank.Version = "";
  inv.Hosts = {maint, disc, old, blank};
  Overview o = build(inv);
  ASSERT_EQ(o.kpis.size(), 5u);
  EXPECT_EQ(o.kpis[0].value, "5");
  EXPECT_EQ(o.kpis[0].sub, "2 on \u00b7 3 off or suspended");
  EXPECT_EQ(json(o.kpis[0].parts),
            R"([{"label":"on","n":2,"tone":"ok"},{"label":"off or suspended","n":3,"tone":"muted"}])");
  EXPECT_EQ(o.kpis[1].value, "4");
  EXPECT_EQ(o.kpis[1].sub, "0 clusters \u00b7 1 out of support");
  EXPECT_EQ(json(o.kpis[1].parts),
            R"([{"label":"connected","n":2,"tone":"ok"},{"label":"maintenance","n":1,"tone":"warn"},)"
            R"({"label":"disconnected","n":1,"tone":"crit"}])");
}

TEST(OverviewTest, DatastoreFigureAndFullestBars) {
  Inventory inv;
  // The same datastore seen twice counts once in the used share.
  inv.Datastores = {datastore("shared-a", 1000, 500, "ds:///vmfs/volumes/1/"),
                    datastore("shared-b", 1000, 500, "ds:///vmfs/volumes/1/"),
                    datastore("warm", 10000, 1234),  // 12.34% free
                    datastore("hot", 1000, 99),      // 9.9% free
                    datastore("unknown", 0, 0)};
  // An inaccessible datastore still adds to the used share and still gets a bar, but it is left
  // out of the "under 15% free" count, which therefore is 2 (warm and hot) and not 3. The one with
  // zero capacity gets no bar, as it has no percentage.
  Datastore down = datastore("down", 1000, 10);
  down.Accessible = false;
  inv.Datastores.push_back(down);
  Overview o = build(inv);
  const KPI& k = o.kpis[2];
  EXPECT_EQ(k.value, "6");
  // used = 500 + 8766 + 901 + 990 of 13000 -> 85.8%.
  EXPECT_EQ(k.sub, "86% used \u00b7 2 under 15% free");
  EXPECT_EQ(json(k.parts),
            R"([{"label":"healthy","n":2,"tone":"ok"},{"label":"10–15% free","n":1,"tone":"warn"},)"
            R"({"label":"under 10% free","n":1,"tone":"crit"},{"label":"inaccessible","n":1,"tone":"crit"},)"
            R"({"label":"capacity unknown","n":1,"tone":"muted"}])");
  EXPECT_EQ(json(o.dashboard.datastores),
            R"([{"label":"down","value":99,"note":"1% free","tone":"crit"},)"
            R"({"label":"hot","value":90,"note":"9.9% free","tone":"crit"},)"
            R"({"label":"warm","value":88,"note":"12.3% free","tone":"warn"},)"
            R"({"label":"shared-a","value":50,"note":"50% free","tone":"ok"},)"
            R"({"label":"shared-b","value":50,"note":"50% free","tone":"ok"}])");

  // Free space rises from 0 to 90 percent, so ds0 is the fullest. The chart keeps eight bars,
  // which drops ds8 and ds9.
  Inventory many;
  for (int i = 0; i < 10; ++i) many.Datastores.push_back(datastore("ds" + std::to_string(i), 100, 10 * i));
  auto bars = fullestDatastores(Index(many, kNow));
  ASSERT_EQ(bars.size(), 8u);
  EXPECT_EQ(bars.front().label, "ds0");
  EXPECT_EQ(bars.back().label, "ds7");
}

TEST(OverviewTest, SnapshotFigureAndAgeBars) {
  Inventory inv;
  VM v = vm("v");
  // The ages sit on both sides of each limit, and the upper limit belongs to the younger group: 7
  // goes in the first bar, 30 in the second, 90 in the third. A creation time in the future (-3)
  // counts as youngest.
  for (int64_t age : {-3, 0, 7, 8, 30, 31, 90, 91, 400}) {
    inventory::Snapshot s;
    s.Name = "s";
    s.Created = kNow.add(-age * kDay);
    v.Snapshots.push_back(s);
  }
  // A snapshot without a creation time is counted, and as young: the first bar holds -3, 0, 7 and
  // this one, which makes 4. The template's snapshot is ignored, so the total is 10 and not 11.
  inventory::Snapshot unset;
  v.Snapshots.push_back(unset);
  VM tmpl = vm("t");
  tmpl.Template = true;
  tmpl.Snapshots.push_back(unset);
  inv.VMs = {v, tmpl};
  Overview o = build(inv);
  EXPECT_EQ(o.kpis[3].value, "10");
  EXPECT_EQ(o.kpis[3].sub, "4 older than 30 days");
  EXPECT_EQ(json(o.kpis[3].parts),
            R"([{"label":"up to 30 days old","n":6,"tone":"ok"},{"label":"older","n":4,"tone":"crit"}])");
  std::vector<int64_t> values;
  for (const Bar& b : o.dashboard.snapshotAge) values.push_back(b.value);
  EXPECT_EQ(values, (std::vector<int64_t>{4, 2, 2, 2}));
}

TEST(OverviewTest, FindingsFigureAttentionAndUnlistedEntry) {
  Inventory inv;
  // 1% free is critical and 12% is a warning; the orphaned file below adds the single info
  // finding.
  inv.Datastores = {datastore("full", 100, 1), datastore("low", 100, 12)};
  inventory::DatastoreFile orphan;
  orphan.Datastore = "full";
  orphan.Path = "x.vmdk";
  orphan.Orphan = "Not attached to any VM";
  inv.Files = {orphan};
  std::string longName(250, 'n');
  // c_str() is needed because the elements of a braced list in a range-for must all deduce to one
  // type, here const char*.
  for (std::string name : {"u1", "u2", longName.c_str(), "u4", "u5"})
    inv.FilesUnlisted.push_back({"", name, "Permission denied."});
  Overview o = build(inv);
  // Datastores whose files could not be listed add an entry to the attention list but do not count
  // as findings, so there are 3 findings and 4 entries. Three names are spelled out and the rest
  // counted. The 250-character name is cut to 199 characters plus an ellipsis, 200 in all.
  EXPECT_EQ(o.findings, 3);
  EXPECT_EQ(o.kpis[4].value, "3");
  EXPECT_EQ(o.kpis[4].sub, "1 critical \u00b7 1 warning");
  EXPECT_EQ(json(o.kpis[4].parts),
            R"([{"label":"critical","n":1,"tone":"crit"},{"label":"warning","n":1,"tone":"warn"},)"
            R"({"label":"info","n":1,"tone":"muted"}])");
  ASSERT_EQ(o.attention.size(), 4u);
  EXPECT_EQ(o.attention[0].title, "1 datastore below 10% free");
  EXPECT_EQ(o.attention[2].title, "1 orphaned file on datastores");
  const Attention& last = o.attention[3];
  EXPECT_EQ(last.severity, Tone::Muted);
  EXPECT_EQ(last.title, "Datastore files incomplete: 5 datastores not listed");
  EXPECT_EQ(last.view, "files");
  EXPECT_EQ(last.sub, "u1, u2, " + std::string(199, 'n') + "\u2026 and 2 more");

  // The entry appears even when there are no findings at all, with the singular noun and no "and
  // more" tail.
  Inventory one;
  one.FilesUnlisted.push_back({"", "only", "Timed out"});
  Overview o1 = build(one);
  ASSERT_EQ(o1.attention.size(), 1u);
  EXPECT_EQ(o1.attention[0].title, "Datastore files incomplete: 1 datastore not listed");
  EXPECT_EQ(o1.attention[0].sub, "only");
}

TEST(OverviewTest, ClusterCapacityRows) {
  Inventory inv;
  inventory::Cluster idle, hot;
  idle.Name = "idle";
  hot.Name = "hot";
  inv.Clusters = {idle, hot};
  // Without a clock speed the CPU capacity is zero, so the share is 0 despite the 500 MHz in use.
  Host a = host("a", "idle");
  a.CPUCores = 8;
  a.CPUMHz = 0;  // reports no speed
  a.CPUUsageMHz = 500;
  a.MemoryBytes = 8 * kGiB;
  a.MemUsageMB = 2048;  // 25%
  Host b = host("b", "hot"), c = host("c", "hot");
  // Capacity is cores times speed summed over the hosts: 2 * 1000 * 2 = 4000 MHz against 10000 in
  // use, shown as 100. Memory is 2048 MB of 8192, or 25%.
  b.CPUCores = c.CPUCores = 2;
  b.CPUMHz = c.CPUMHz = 1000;
  b.CPUUsageMHz = c.CPUUsageMHz = 5000;  // above capacity
  b.MemoryBytes = c.MemoryBytes = 4 * kGiB;
  b.MemUsageMB = c.MemUsageMB = 1024;  // 25%
  inv.Hosts = {a, b, c};
  // The powered-off VM counts towards its cluster and the template does not, giving 2 VMs for
  // "hot".
  VM v1 = vm("v1"), v2 = vm("v2", "poweredOff"), t = vm("t");
  v1.Host = "b";
  v2.Host = "c";
  t.Host = "c";
  t.Template = true;
  inv.VMs = {v1, v2, t};
  Datastore ds = datastore("ds", 1000, 250);
  ds.Hosts = {"b", "c"};
  inv.Datastores = {ds};
  Overview o = build(inv);
  ASSERT_TRUE(o.clusters.has_value());
  // Rows keep the inventory's cluster order: "idle" comes first although "hot" sorts before it by
  // name and carries more load.
  EXPECT_EQ(json(*o.clusters),
            R"([{"name":"idle","meta":"1 host · 0 VMs","cpu":0,"memory":25,"storage":0},)"
            R"({"name":"hot","meta":"2 hosts · 2 VMs","cpu":100,"memory":25,"storage":75}])");
  EXPECT_EQ(o.kpis[1].sub, "2 clusters \u00b7 0 out of support");
}

TEST(OverviewTest, HostLoadOrdering) {
  Inventory inv;
  inventory::Cluster c1, c2, dup;
  c1.Name = "alpha";
  c2.Name = "beta";
  dup.Name = "alpha";  // a name held twice sorts at its last position
  inv.Clusters = {c1, c2, dup};
  // The variables b1 and b2 hold the names "b2" and "b1", so the list starts out of order and the
  // sort by name within a cluster is visible. "beta" comes before "alpha" because the second
  // "alpha" moves that name behind it. Hosts with no listed cluster come last.
  Host z = host("z"), y = host("y"), b1 = host("b2", "beta"), b2 = host("b1", "beta"),
       a = host("a9", "alpha"), g = host("g", "gone");
  // Maintenance alone leaves a host up, as "y" shows; not responding makes "z" down even though it
  // is also in maintenance. Having no capacity figures, "z" shows 0 for both loads.
  z.ConnectionState = "notResponding";
  z.InMaintenance = true;
  y.InMaintenance = true;
  y.CPUCores = 4;
  y.CPUMHz = 1000;
  y.CPUUsageMHz = 1000;  // 25%
  y.MemoryBytes = 3 * kGiB;
  y.MemUsageMB = 1024;  // 33.3%
  inv.Hosts = {z, y, b1, b2, a, g};
  auto loads = hostLoad(Index(inv, kNow));
  std::vector<std::string> names;
  for (const HostLoad& h : loads) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2", "a9", "g", "y", "z"}));
  EXPECT_EQ(json(std::vector<HostLoad>{loads[4], loads[5]}),
            R"([{"name":"y","cluster":"","cpu":25,"memory":33,"up":true},)"
            R"({"name":"z","cluster":"","cpu":0,"memory":0,"up":false}])");

  Inventory flat;
  flat.Hosts = {host("m"), host("c"), host("x")};
  names.clear();
  for (const HostLoad& h : hostLoad(Index(flat, kNow))) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "m", "x"}));
}

std::vector<Finding> findingsInViews(int views) {
  // View i gets i + 1 findings, so the bars sort by view, largest first.
  static const char* ids[] = {"snapshots", "multipath", "builds", "datastores", "partitions", "tools",
                              "memory",    "licenses",  "hosts",  "overcommit", "custom"};
  std::vector<Finding> out;
  for (int i = 0; i < views; ++i)
    for (int n = 0; n <= i; ++n) out.push_back(Finding{Tone::Warn, "x", "o", "t", "f", ids[i], {}});
  return out;
}

TEST(OverviewTest, FindingAreasFoldIntoOtherFromTenBars) {
  auto nine = findingAreas(findingsInViews(9));
  ASSERT_EQ(nine.size(), 9u);
  EXPECT_EQ(nine[0].label, "ESXi hosts");
  EXPECT_EQ(nine[0].value, 9);
  EXPECT_EQ(nine[0].view, "hosts");
  EXPECT_EQ(nine[8].label, "Snapshots");

  auto ten = findingAreas(findingsInViews(10));
  ASSERT_EQ(ten.size(), 9u);
  EXPECT_EQ(ten[0].label, "Overcommitment");
  EXPECT_EQ(ten[7].label, "ESXi versions & builds");
  EXPECT_EQ(ten[8].label, "Other");
  EXPECT_EQ(ten[8].value, 2 + 1);
  EXPECT_EQ(ten[8].view, "");
  EXPECT_EQ(ten[8].tone, Tone::None);

  // An unregistered id is its own label; equal counts sort by label.
  std::vector<Finding> tie = {Finding{Tone::Warn, "x", "o", "t", "f", "custom", {}},
                              Finding{Tone::Warn, "x", "o", "t", "f", "snapshots", {}},
                              Finding{Tone::Warn, "x", "o", "t", "f", "memory", {}}};
  EXPECT_EQ(json(findingAreas(tie)), R"([{"label":"Memory allocation","value":1,"view":"memory"},)"
                                     R"({"label":"Snapshots","value":1,"view":"snapshots"},)"
                                     R"({"label":"custom","value":1,"view":"custom"}])");
}

TEST(OverviewTest, GuestOSBarsFoldIntoOtherFromSevenBars) {
  struct {
    int systems;
    size_t bars;
    bool other;
  } cases[] = {{6, 6, false}, {7, 6, true}, {11, 6, true}};
  // Six systems still fit; from seven on, the five largest stay and the rest are summed.
  for (const auto& c : cases) {
    Inventory inv;
    // System i runs on i + 1 VMs.
    for (int i = 0; i < c.systems; ++i)
      for (int n = 0; n <= i; ++n) {
        VM v = vm("vm");
        v.GuestOS = "OS " + std::string(1, static_cast<char>('A' + i));
        inv.VMs.push_back(v);
      }
    auto bars = guestOS(Index(inv, kNow));
    ASSERT_EQ(bars.size(), c.bars) << c.systems;
    EXPECT_EQ(bars[0].value, c.systems);
    EXPECT_EQ(bars.back().label == "Other", c.other) << c.systems;
    if (c.other) {
      int64_t rest = 0;
      // The smallest systems are the first ones built. With 11 systems the six smallest add up to
      // 1 + 2 + ... + 6 = 21, more than the largest single bar at 11, and yet "Other" stays last.
      for (int i = 0; i < c.systems - 5; ++i) rest += i + 1;
      EXPECT_EQ(bars.back().value, rest);
      EXPECT_EQ(bars.back().view, "");
    }
  }

  Inventory inv;
  // The reported system wins over the configured one, which is used only when nothing is reported;
  // that puts "r" and "c" both under Ubuntu. A VM with neither is "Unknown", and the template is
  // skipped.
  VM reported = vm("r"), configured = vm("c"), none = vm("n"), tmpl = vm("t");
  reported.GuestOS = "Ubuntu";
  reported.ConfiguredOS = "Other Linux";
  configured.ConfiguredOS = "Ubuntu";
  tmpl.Template = true;
  inv.VMs = {reported, configured, none, tmpl};
  EXPECT_EQ(json(guestOS(Index(inv, kNow))),
            R"([{"label":"Ubuntu","value":2,"view":"vms"},{"label":"Unknown","value":1,"view":"vms"}])");
}

// Each VM other than a template falls in one group, so the counts add up to 8. What the tools
// report outranks the power state: a switched-off VM with current tools is "Current", and "VM off"
// is left for one that reports nothing. Unmanaged tools that are running count as current, making
// 3.
TEST(OverviewTest, ToolsSplit) {
  Inventory inv;
  VM current = vm("current");
  VM offCurrent = vm("offcurrent", "poweredOff");  // off but reported current
  VM offUnknown = vm("offunknown", "poweredOff");
  offUnknown.Tools = {};
  VM onUnknown = vm("onunknown");
  onUnknown.Tools = {};
  VM upgrade = vm("upgrade");
  upgrade.Tools.VersionStatus = "guestToolsNeedUpgrade";
  VM down = vm("down");
  down.Tools.RunningStatus = "guestToolsNotRunning";
  VM missing = vm("missing");
  // The helper's current version status is still set here, so "notInstalled" has to take
  // precedence over it.
  missing.Tools.Status = "notInstalled";
  VM managed = vm("managed");
  managed.Tools.VersionStatus = "guestToolsUnmanaged";
  VM tmpl = vm("t");
  tmpl.Template = true;
  inv.VMs = {current, offCurrent, offUnknown, onUnknown, upgrade, down, missing, managed, tmpl};
  EXPECT_EQ(json(toolsSplit(Index(inv, kNow))),
            R"([{"label":"Current","n":3,"tone":"ok"},{"label":"Upgrade available","n":1,"tone":"warn"},)"
            R"({"label":"Not running","n":1,"tone":"crit"},{"label":"Not installed","n":1,"tone":"muted"},)"
            R"({"label":"VM off","n":1,"tone":"muted"},{"label":"Unknown","n":1,"tone":"muted"}])");

  // Groups with no VMs are left out rather than written with a zero.
  Inventory few;
  few.VMs = {vm("a"), vm("b")};
  EXPECT_EQ(json(toolsSplit(Index(few, kNow))), R"([{"label":"Current","n":2,"tone":"ok"}])");
}

}  // namespace
}  // namespace km::report

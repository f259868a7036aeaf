#include "report/findings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/builders.hpp"
#include "report/index.hpp"
#include "report/registry.hpp"

namespace km::report {
namespace {

using inventory::Datastore;
using inventory::Host;
using inventory::Inventory;
using inventory::VM;

// Ages, uptimes and expiry dates in these tests are offsets from this instant, so moving it also
// changes the literal dates expected in the licence test.
const base::Time kNow = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);
constexpr int64_t kDay = 24 * base::kHour;
constexpr int64_t kGiB = int64_t{1} << 30;

base::Time daysAgo(int64_t d) { return kNow.add(-d * kDay); }

// Owns copies of the strings, because the Index that hits() computes from is gone by the time the
// caller looks at the results. Filled by position, so the field order must match the push_back in
// hits().
struct Hit {
  std::string rule;
  std::string object;
  std::string text;
  std::string fix;
};

// Builds a fresh Index on each call and keeps the order computeFindings returns, so tests can
// check sorting through it.
std::vector<Hit> hits(const Inventory& inv, base::Time now = kNow) {
  Index ix(inv, now);
  std::vector<Hit> out;
  for (const Finding& f : computeFindings(ix))
    out.push_back({std::string(f.Rule), f.Object, f.Text, std::string(f.Fix)});
  return out;
}

// Recomputes the findings from scratch instead of taking an earlier hits() result, and uses kNow
// as the current time.
std::vector<std::string> ruleKeys(const Inventory& inv) {
  std::vector<std::string> out;
  for (const Hit& h : hits(inv)) out.push_back(h.rule);
  return out;
}

using Keys = std::vector<std::string>;

// A baseline VM that raises no finding by itself, as the 7-day snapshot case shows. Tests then
// spoil one property at a time, so a new rule that fires on these values would break many
// expectations at once.
VM runningVM(std::string name) {
  VM vm;
  vm.Name = std::move(name);
  vm.PowerState = "poweredOn";
  vm.Tools.Status = "toolsOk";
  vm.Tools.RunningStatus = "guestToolsRunning";
  vm.Tools.VersionStatus = "guestToolsCurrent";
  return vm;
}

// A baseline host with a supported version and no boot time, which raises nothing by itself.
// Cluster stays unset, so the host counts as standalone until a test assigns one.
Host connectedHost(std::string name) {
  Host h;
  h.Name = std::move(name);
  h.Version = "8.0.3";
  h.ConnectionState = "connected";
  return h;
}

// Only the ratios matter to the capacity rules, so callers pass small numbers such as 100 and 10
// to get 10% free.
Datastore datastore(std::string name, int64_t cap, int64_t free, int64_t uncommitted = 0,
                    bool accessible = true) {
  Datastore ds;
  ds.Name = std::move(name);
  ds.CapacityBytes = cap;
  ds.FreeBytes = free;
  ds.UncommittedBytes = uncommitted;
  ds.Accessible = accessible;
  return ds;
}

TEST(RulesTest, TableHasEveryRuleOnceWithTitles) {
  // A fixed count, so adding or removing a rule has to be acknowledged here.
  EXPECT_EQ(rules().size(), 26u);
  // Compares addresses, not contents: if two entries shared a key, the lookup could return just
  // one of them and the other would fail.
  for (const Rule& r : rules()) EXPECT_EQ(rule(r.key), &r) << r.key;
  EXPECT_EQ(rule("nope"), nullptr);
  EXPECT_EQ(rule("snap-old")->title(1), "1 snapshot older than 30 days");
  // Zero takes the plural form; only a count of 1 is singular.
  EXPECT_EQ(rule("snap-old")->title(0), "0 snapshots older than 30 days");
  // The verb has to agree with the count as well as the noun: "VM is" against "VMs are".
  EXPECT_EQ(rule("mem-swap")->title(1), "1 VM is swapping to disk");
  EXPECT_EQ(rule("mem-swap")->title(2), "2 VMs are swapping to disk");
  EXPECT_EQ(rule("snap-aging")->title(3), "3 snapshots 8\u201330 days old");
  EXPECT_EQ(rule("license-expiry")->title(1), "1 license expires within 90 days");
}

// Whole days decide the rule: 7 gives nothing, 8 to 30 give snap-aging, and 31 gives snap-old.
// Both ends of the middle range are tested, so an off-by-one in either comparison shows up.
TEST(FindingsTest, SnapshotAgeBoundaries) {
  struct Case {
    int64_t age;
    Keys want;
    std::string text;
  } cases[] = {
      {7, {}, ""},
      {8, {"snap-aging"}, "Snapshot \u201cpre-patch\u201d is 8 days old"},
      {30, {"snap-aging"}, "Snapshot \u201cpre-patch\u201d is 30 days old"},
      {31, {"snap-old"}, "Snapshot \u201cpre-patch\u201d is 31 days old (1.5 GiB)"},
  };
  for (const Case& c : cases) {
    Inventory inv;
    VM vm = runningVM("app01");
    inventory::Snapshot s;
    s.Name = "pre-patch";
    s.Created = daysAgo(c.age);
    // 1.5 GiB, which appears in the snap-old text only; the aging text leaves the size out.
    s.SizeBytes = kGiB + kGiB / 2;
    vm.Snapshots.push_back(s);
    inv.VMs.push_back(vm);
    auto got = hits(inv);
    EXPECT_EQ(ruleKeys(inv), c.want) << c.age;
    // The 7-day case has no findings, so indexing got[0] must be skipped there.
    if (!got.empty()) {
      EXPECT_EQ(got[0].object, "app01");
      EXPECT_EQ(got[0].text, c.text);
    }
  }
}

// Below 10% free is ds-full, from 10% to below 15% is ds-low, and exactly 15% is fine. 999 of
// 10000 is 9.99% and reads 9.9%, cut down rather than rounded, so the text never shows 10% for a
// store judged to be below it. Zero capacity has no percentage and raises no capacity finding. An
// inaccessible store is still checked for space, hence two findings for "g".
TEST(FindingsTest, DatastoreCapacityBoundaries) {
  struct Case {
    Datastore ds;
    Keys want;
    // Provisioned space is used plus uncommitted. For "f" that is 950 + 250 = 1200 of 1000, or
    // 120%.
    std::vector<std::string> texts;
  } cases[] = {
      {datastore("a", 10000, 999), {"ds-full"}, {"9.9% free"}},
      {datastore("b", 100, 10), {"ds-low"}, {"10% free"}},
      {datastore("c", 100, 15), {}, {}},
      {datastore("d", 0, 0, 10, false), {"ds-down"}, {"Datastore is inaccessible"}},
      {datastore("e", 0, 0, 10), {}, {}},
      {datastore("f", 1000, 50, 250),
       {"ds-full", "ds-overprov"},
       {"5% free", "Provisioned 120% of capacity"}},
      {datastore("g", 100, 5, 0, false), {"ds-down", "ds-full"}, {"Datastore is inaccessible", "5% free"}},
      // Uncommitted equal to free: provisioned equals capacity, not over it.
      {datastore("h", 1000, 500, 500), {}, {}},
      // Rounded up: 1001 of 1000 reads 100.1%.
      {datastore("i", 1000, 500, 501), {"ds-overprov"}, {"Provisioned 100.1% of capacity"}},
  };
  for (const Case& c : cases) {
    Inventory inv;
    inv.Datastores.push_back(c.ds);
    auto got = hits(inv);
    EXPECT_EQ(ruleKeys(inv), c.want) << c.ds.Name;
    std::vector<std::string> texts;
    for (const Hit& h : got) texts.push_back(h.text);
    // Findings are sorted by severity; ds-overprov (warn) follows the crit ones.
    EXPECT_EQ(texts, c.texts) << c.ds.Name;
  }
}

// A blank or unreadable version raises nothing, and neither does a blank connection state. A host
// yields one host-state finding at most: when it is both disconnected and in maintenance, the
// connection state supplies the text. Uptime must exceed 365 days, so 365 passes and 366 is
// reported.
TEST(FindingsTest, HostChecks) {
  struct Case {
    std::string name;
    std::string version;
    std::string state;
    bool maintenance;
    // In days; turned into a boot time by counting back from kNow.
    int64_t uptime;
    Keys want;
    std::vector<std::string> texts;
  } cases[] = {
      {"old",
       "7.0.3",
       "connected",
       false,
       10,
       {"esxi-eos"},
       {"Runs ESXi 7.0.3, which is out of general support"}},
      {"new", "8.0", "connected", false, 10, {}, {}},
      {"blank", "", "", false, 10, {}, {}},
      {"garbage", "abc", "connected", false, 10, {}, {}},
      {"maint", "8.0.2", "connected", true, 10, {"host-state"}, {"Host is in maintenance mode"}},
      {"both", "8.0.2", "disconnected", true, 10, {"host-state"}, {"Host is disconnected"}},
      {"nr", "8.0.2", "notResponding", false, 10, {"host-state"}, {"Host is notResponding"}},
      {"year", "8.0.2", "connected", false, 365, {}, {}},
      {"long", "8.0.2", "connected", false, 366, {"host-uptime"}, {"Up for 366 days"}},
  };
  for (const Case& c : cases) {
    Inventory inv;
    Host h = connectedHost(c.name);
    h.Version = c.version;
    h.ConnectionState = c.state;
    h.InMaintenance = c.maintenance;
    h.BootTime = daysAgo(c.uptime);
    inv.Hosts.push_back(h);
    auto got = hits(inv);
    EXPECT_EQ(ruleKeys(inv), c.want) << c.name;
    std::vector<std::string> texts;
    for (const Hit& x : got) texts.push_back(x.text);
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

// Dead paths and promiscuous switches give one finding per entry, not one per host, in the order
// the entries were added.
TEST(FindingsTest, HostPathsAndSwitchesOnePerEntry) {
  Inventory inv;
  Host h = connectedHost("esx01");
  // The last number is the dead path count: 1 and 2 reappear in the texts, and the 0 on ds2 raises
  // nothing.
  h.Multipaths.push_back({"ds1", "naa.1", "VMW_PSP_RR", 4, 3, 1});
  h.Multipaths.push_back({"ds2", "naa.2", "VMW_PSP_RR", 4, 4, 0});
  h.Multipaths.push_back({"ds3", "naa.3", "VMW_PSP_RR", 4, 2, 2});
  inventory::VSwitch open, closed;
  open.Name = "vSwitch1";
  open.Promiscuous = true;
  closed.Name = "vSwitch0";
  h.VSwitches.push_back(closed);
  h.VSwitches.push_back(open);
  inv.Hosts.push_back(h);
  auto got = hits(inv);
  // Stops the test on a wrong count, since the lines below index got without checking.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rule, "path-dead");
  EXPECT_EQ(got[0].text, "1 dead path to ds1");
  EXPECT_EQ(got[1].text, "2 dead paths to ds3");
  EXPECT_EQ(got[2].rule, "vswitch-promisc");
  EXPECT_EQ(got[2].object, "esx01");
  EXPECT_EQ(got[2].text, "vSwitch1 accepts promiscuous mode");
}

// Five VMs give four findings, because several conditions on one VM collapse into one and
// "unplugged" gives none.
TEST(FindingsTest, VMMemoryMediaAndAdapters) {
  Inventory inv;
  VM both = runningVM("both");
  // Swapping outranks ballooning: this VM has both but is reported for mem-swap alone, so
  // mem-balloon comes from the next VM.
  both.SwappedMB = 1024;
  both.BalloonedMB = 512;
  VM balloon = runningVM("balloon");
  balloon.BalloonedMB = 512;
  VM media = runningVM("media");
  // Three connected drives still make a single media finding, as the rule reports the VM and not
  // the device.
  for (int i = 0; i < 3; ++i) media.Media.push_back({"CD/DVD drive", "CD/DVD", "ISO", "[iso] a.iso", true});
  media.Media.push_back({"USB", "USB", "Passthrough", "dongle", false});
  VM unplugged = runningVM("unplugged");
  // Same ISO as above but not connected, which raises nothing.
  unplugged.Media.push_back({"CD/DVD drive", "CD/DVD", "ISO", "[iso] a.iso", false});
  VM nics = runningVM("nics");
  // Both E1000e and E1000 count as old adapters, yet the VM is reported once.
  nics.NICs.push_back({"Network adapter 1", "E1000e", "VM Network", "", true, true, {}});
  nics.NICs.push_back({"Network adapter 2", "E1000", "VM Network", "", true, true, {}});
  nics.NICs.push_back({"Network adapter 3", "VMXNET3", "VM Network", "", true, true, {}});
  inv.VMs = {both, balloon, media, unplugged, nics};
  auto got = hits(inv);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].rule, "mem-swap");
  EXPECT_EQ(got[0].object, "both");
  EXPECT_EQ(got[0].text, "1 GiB swapped to disk");
  EXPECT_EQ(got[1].rule, "mem-balloon");
  EXPECT_EQ(got[1].text, "512 MiB ballooned");
  EXPECT_EQ(got[2].rule, "media");
  EXPECT_EQ(got[2].object, "media");
  EXPECT_EQ(got[2].fix, "Disconnect media so vMotion and DRS can move the VM");
  EXPECT_EQ(got[3].rule, "e1000");
  EXPECT_EQ(got[3].object, "nics");
}

TEST(FindingsTest, VMToolsPartitionsAndTemplates) {
  Inventory inv;
  VM down = runningVM("down");
  down.Tools.RunningStatus = "guestToolsNotRunning";
  VM old = runningVM("old");
  old.Tools.VersionStatus = "guestToolsNeedUpgrade";
  // Shares the tools-old rule with the outdated case but needs another text and fix, so the fix
  // belongs to the finding and can't be looked up from the rule alone.
  VM tooNew = runningVM("toonew");
  tooNew.Tools.VersionStatus = "guestToolsTooNew";
  VM disks = runningVM("disks");
  // Each entry is path, capacity and free. 49 of 1000 is 4.9% and critical; 5 of 100 is exactly 5%
  // and only low; 10% is fine; zero capacity is skipped instead of dividing by it.
  disks.Partitions = {{"/", 1000, 49}, {"/var", 100, 5}, {"/home", 100, 10}, {"/empty", 0, 0}};
  VM tmpl = runningVM("tmpl");
  // Templates are left out of the VM checks: the swap, stopped tools and 1% free disk set below
  // would otherwise add three findings.
  tmpl.Template = true;
  tmpl.SwappedMB = 10;
  tmpl.Tools.RunningStatus = "guestToolsNotRunning";
  tmpl.Partitions = {{"/", 100, 1}};
  inv.VMs = {down, old, tooNew, disks, tmpl};
  auto got = hits(inv);
  ASSERT_EQ(got.size(), 5u);
  // crit first (tools-down, guest-full), then warn in check order.
  EXPECT_EQ(got[0].rule, "tools-down");
  EXPECT_EQ(got[0].text, "VMware Tools is not running");
  EXPECT_EQ(got[1].rule, "guest-full");
  EXPECT_EQ(got[1].text, "/ has 4.9% free");
  EXPECT_EQ(got[2].rule, "tools-old");
  EXPECT_EQ(got[2].text, "VMware Tools: upgrade available");
  EXPECT_EQ(got[2].fix, "Upgrade VMware Tools");
  EXPECT_EQ(got[3].rule, "tools-old");
  EXPECT_EQ(got[3].text, "VMware Tools: too new for host");
  EXPECT_EQ(got[3].fix, "Install a VMware Tools version this host supports");
  EXPECT_EQ(got[4].rule, "guest-low");
  EXPECT_EQ(got[4].text, "/var has 5% free");
}

// A VM is reported when its hardware version trails the host's maximum by more than three. With
// vmx-19 supported, vmx-15 is four behind and reported, while vmx-16 is three behind and not. An
// unreadable version, or a host that isn't in the inventory, leaves nothing to compare and raises
// nothing.
TEST(FindingsTest, HardwareVersionBehindHost) {
  Inventory inv;
  Host h = connectedHost("esx01");
  h.Version = "7.0.3";  // runs up to vmx-19
  h.Cluster = "c1";
  inv.Hosts.push_back(h);
  struct Case {
    std::string name, hw, host;
  } cases[] = {{"behind", "vmx-15", "esx01"},
               {"three", "vmx-16", "esx01"},
               {"unread", "vmx-x", "esx01"},
               {"nohost", "vmx-04", "elsewhere"}};
  for (const Case& c : cases) {
    VM vm = runningVM(c.name);
    vm.HWVersion = c.hw;
    vm.Host = c.host;
    inv.VMs.push_back(vm);
  }
  // The 7.0.3 host also raises esxi-eos, so the other rules are filtered out before counting.
  std::vector<Hit> hw;
  for (const Hit& x : hits(inv))
    if (x.rule == "hw-behind") hw.push_back(x);
  ASSERT_EQ(hw.size(), 1u);
  EXPECT_EQ(hw[0].object, "behind");
  EXPECT_EQ(hw[0].text, "vmx-15 on a host that supports vmx-19");
}

// Ratios must exceed 4 vCPUs per core or 1.5 for memory; "calm" sits exactly on both limits and
// stays silent.
TEST(FindingsTest, ClusterOvercommitThresholds) {
  Inventory inv;
  inventory::Cluster c1, c2;
  c1.Name = "busy";
  c2.Name = "calm";
  inv.Clusters = {c1, c2};
  Host a = connectedHost("a"), b = connectedHost("b"), s = connectedHost("s");
  a.Cluster = "busy";
  a.CPUCores = 4;
  a.MemoryBytes = 2 * kGiB;
  b.Cluster = "calm";
  b.CPUCores = 4;
  b.MemoryBytes = 2 * kGiB;
  s.CPUCores = 0;  // counted as one core
  s.MemoryBytes = 0;
  inv.Hosts = {a, b, s};
  VM va = runningVM("va");
  va.Host = "a";
  va.VCPU = 17;                // 4.25 : 1
  va.MemoryMB = 3 * 1024 + 1;  // just above 1.5 : 1
  VM vb = runningVM("vb");
  vb.Host = "b";
  vb.VCPU = 16;            // exactly 4 : 1
  vb.MemoryMB = 3 * 1024;  // exactly 1.5 : 1
  // Powered-off VMs don't count. If this one did, "calm" would reach (16 + 64) / 4 = 20 vCPUs per
  // core.
  VM off = runningVM("off");
  off.Host = "b";
  off.PowerState = "poweredOff";
  off.VCPU = 64;
  off.MemoryMB = 1 << 20;
  // Its host has no cluster, so it lands in the standalone group. Five vCPUs on one assumed core
  // exceed 4, but the text shows a dash because no real core count is known.
  VM vs = runningVM("vs");
  vs.Host = "s";
  vs.VCPU = 5;
  inv.VMs = {va, vb, off, vs};
  auto got = hits(inv);
  std::vector<std::string> texts;
  for (const Hit& x : got) texts.push_back(x.rule + " " + x.object + ": " + x.text);
  // The limit is tested on the exact ratio and the text is shortened afterwards: 4.25 reads 4.2,
  // and 3073 / 2048 reads 1.5, the same as the limit it exceeds.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "cpu-overcommit busy: vCPU : pCore is 4.2 : 1",
                       "mem-overcommit busy: vRAM : pRAM is 1.5 : 1",
                       "cpu-overcommit (standalone hosts): vCPU : pCore is \u2014",
                   }));
}

// Exactly 90 days ahead raises no expiry finding, and neither does a licence without an expiry
// date. A licence whose total was never set isn't over its limit, whatever its use.
TEST(FindingsTest, LicencesAndOrphans) {
  Inventory inv;
  inventory::License over, lapsed, soon, later, never, unlimited;
  over.Name = "vSphere Enterprise Plus";
  over.Used = 20;
  over.Total = 16;
  over.CostUnit = "cpuPackage";
  lapsed.Name = "vCenter Standard";
  // The text must show the date in the licence's own zone, 28 February, although the instant falls
  // on 1 March in UTC.
  lapsed.Expires =
      base::Time::fromCivil(2026, 2, 28, 23, 30, 0, 0, -5 * 3600, "EST");  // 04:30 UTC on 1 March
  soon.Name = "vSAN";
  soon.Expires = kNow.add(60 * kDay);
  later.Name = "NSX";
  later.Expires = kNow.add(90 * kDay);
  unlimited.Name = "Unlimited";
  unlimited.Used = 99;
  inv.Licenses = {over, lapsed, soon, later, never, unlimited};
  inventory::DatastoreFile used, orphan;
  used.Datastore = "ds1";
  used.Path = "vm/vm.vmdk";
  orphan.Datastore = "ds2";
  orphan.Path = "old/old-flat.vmdk";
  orphan.SizeBytes = 2048;
  // This reason marks the file as an orphan; the other file leaves it empty and is not reported.
  orphan.Orphan = "Not attached to any VM";
  inv.Files = {used, orphan};
  auto got = hits(inv);
  std::vector<std::string> texts;
  for (const Hit& x : got) texts.push_back(x.rule + " " + x.object + ": " + x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "license-over vSphere Enterprise Plus: Using 20 of 16 cpuPackage",
                       "license-lapsed vCenter Standard: Expired 2026-02-28",
                       "license-expiry vSAN: Expires 2026-04-30",
                       "orphan ds2: old/old-flat.vmdk (2 KiB)",
                   }));
}

// Each severity mixes findings from different checks, so an unstable sort could reorder them. The
// checks run VMs, then hosts, then datastores, and that order survives within each severity.
TEST(FindingsTest, SortedBySeverityKeepingCheckOrder) {
  Inventory inv;
  VM vm = runningVM("vm1");
  vm.NICs.push_back({"Network adapter 1", "E1000", "", "", true, true, {}});  // muted
  // A single ballooned megabyte is enough to raise the finding.
  vm.BalloonedMB = 1;                                                         // warn
  inventory::Snapshot s;
  s.Name = "s";
  s.Created = daysAgo(40);  // crit
  vm.Snapshots.push_back(s);
  inv.VMs.push_back(vm);
  Host h = connectedHost("h1");
  h.InMaintenance = true;  // warn
  h.Version = "6.7.0";     // crit
  inv.Hosts.push_back(h);
  inv.Datastores.push_back(datastore("ds", 100, 1));  // crit
  EXPECT_EQ(ruleKeys(inv), (Keys{"snap-old", "esxi-eos", "ds-full", "mem-balloon", "host-state", "e1000"}));
}

TEST(FindingsTest, ComputedOncePerIndex) {
  Inventory inv;
  inv.Datastores.push_back(datastore("ds", 100, 1));
  Index ix(inv, kNow);
  const auto& a = findings(ix);
  const auto& b = findings(ix);
  // The same address proves that the second call returns the stored list rather than a new
  // computation.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.size(), 1u);
}

std::vector<Finding> synthetic(std::vector<std::pair<std::string_view, std::string>> items) {
  std::vector<Finding> out;
  for (auto& [key, object] : items) {
    const Rule* r = rule(key);
    out.push_back(Finding{r->severity, r->key, object, "text", "fix", r->view, {}});
  }
  return out;
}

// The input is already ordered worst first, like computeFindings output. Groups of equal severity
// are not ranked by size: the single mem-balloon finding stays ahead of four host-state ones.
TEST(AttentionTest, GroupsByRuleWorstFirstWithSubLines) {
  std::vector<std::pair<std::string_view, std::string>> items;
  // Ten findings on two VMs: the title says 10, while the sub line names each VM once.
  for (int i = 0; i < 10; ++i) items.push_back({"snap-old", i < 6 ? "vm1" : "vm2"});
  // Five objects exceed the three that a sub line names, so the rest become "and 2 more".
  for (int i = 1; i <= 5; ++i) items.push_back({"ds-full", "ds" + std::to_string(i)});
  items.push_back({"mem-balloon", "vm3"});
  for (int i = 1; i <= 4; ++i) items.push_back({"host-state", "h" + std::to_string(i)});
  items.push_back({"orphan", "ds9"});
  items.push_back({"orphan", "ds9"});
  auto a = attention(synthetic(items));
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].severity, Tone::Crit);
  EXPECT_EQ(a[0].title, "10 snapshots older than 30 days");
  EXPECT_EQ(a[0].sub, "vm1, vm2");
  EXPECT_EQ(a[0].view, "snapshots");
  EXPECT_EQ(a[1].title, "5 datastores below 10% free");
  EXPECT_EQ(a[1].sub, "ds1, ds2, ds3 and 2 more");
  EXPECT_EQ(a[2].title, "1 VM has ballooned memory");
  EXPECT_EQ(a[2].sub, "vm3");
  EXPECT_EQ(a[3].title, "4 hosts disconnected or in maintenance");
  EXPECT_EQ(a[3].sub, "h1, h2, h3 and 1 more");
  // The title counts findings, not objects.
  EXPECT_EQ(a[4].severity, Tone::Muted);
  EXPECT_EQ(a[4].title, "2 orphaned files on datastores");
  EXPECT_EQ(a[4].sub, "ds9");

  std::string json;
  base::JsonWriter w(json);
  writeJSON(w, a[2]);
  // The filter and sort that show the rule's rows follow the view.
  EXPECT_EQ(json, R"({"severity":"warn","title":"1 VM has ballooned memory","sub":"vm3","view":"memory",)"
                  R"("query":"ballooned\u003e0","sort":"-Ballooned"})");
  // The writer appends to the string, so the first object has to be cleared out. The second has no
  // "query" member at all, because a rule without a filter omits it instead of writing an empty
  // one.
  json.clear();
  base::JsonWriter w2(json);
  writeJSON(w2, a[4]);
  EXPECT_EQ(json,
            R"({"severity":"muted","title":"2 orphaned files on datastores","sub":"ds9","view":"orphans",)"
            R"("sort":"-Size"})");
}

// Cells are made for display and detail fields for exact values, so the same finding is checked in
// both forms.
TEST(HealthRowsTest, CellsNumbersAndDetail) {
  std::vector<Finding> fs = synthetic({{"ds-down", "ds1"}, {"ds-low", ""}, {"orphan", "ds2"}});
  // Blanks the text and sets an unknown view to exercise the fallbacks: a dash in the text cell
  // and the raw view key in the detail.
  fs[2].Text.clear();
  fs[2].View = "no-such-view";
  auto rows = healthRows(fs);
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    std::string sev;
    Tone tone;
    double n;
    std::string object, text;
  } want[] = {{"Critical", Tone::Crit, 0, "ds1", "text"},
              {"Warning", Tone::Warn, 1, "\u2014", "text"},
              {"Info", Tone::Muted, 2, "ds2", "\u2014"}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& c = rows[i].Cells;
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].text(), want[i].sev);
    EXPECT_EQ(c[0].tone(), want[i].tone);
    // The severity cell carries a number, 0 for critical up to 2 for info, so rows can sort by
    // urgency rather than by the alphabetical order of the words.
    EXPECT_TRUE(c[0].hasNum());
    EXPECT_EQ(c[0].num(), want[i].n);
    EXPECT_EQ(c[1].text(), want[i].object);
    EXPECT_EQ(c[1].tone(), Tone::None);
    EXPECT_FALSE(c[1].hasNum());
    EXPECT_EQ(c[2].text(), want[i].text);
    EXPECT_EQ(c[3].text(), "fix");
  }
  auto d = rows[1].Detail();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Title, "Finding");
  std::vector<std::string> labels, values;
  for (const Field& f : d[0].Fields) {
    labels.push_back(f.Label);
    values.push_back(f.Value);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Severity", "Object", "Finding", "Suggested fix", "Rule",
                                              "Related view"}));
  // Details hold the values as they are: an empty object stays empty.
  EXPECT_EQ(values, (std::vector<std::string>{"Warning", "", "text", "fix", "ds-low", "Datastores"}));
  EXPECT_EQ(d[0].Fields[0].Tone, Tone::Warn);
  // Known views are shown by their title, such as "Datastores"; an unknown key is shown unchanged.
  EXPECT_EQ(rows[2].Detail()[0].Fields[5].Value, "no-such-view");
  // The detail leads to the rows behind the finding: its object in the
  // rule's view, with the rule's filter and sort.
  ASSERT_TRUE(d[0].Link);
  EXPECT_EQ(d[0].Link->View, "datastores");
  EXPECT_EQ(d[0].Link->Query, "free%>=10 free%<15");  // no object, no object term
  EXPECT_EQ(d[0].Link->Sort, "Free %");
  auto first = rows[0].Detail()[0].Link;
  ASSERT_TRUE(first);
  // ds-down has no filter of its own, so the query is just the quoted object name.
  EXPECT_EQ(first->Query, R"(Name:"ds1")");
  std::string json;
  base::JsonWriter w(json);
  writeJSON(w, rows[0].Detail()[0]);
  // The closing brace right after the query shows that an empty sort is left out of the link.
  EXPECT_NE(json.find(R"("link":{"view":"datastores","query":"Name:\"ds1\""})"), std::string::npos) << json;
}

// Passing an Index instead of a list must produce rows from that index's own findings; 1% free
// gives exactly one.
TEST(HealthRowsTest, IndexBuilderUsesTheIndexFindings) {
  Inventory inv;
  inv.Datastores.push_back(datastore("ds", 100, 1));
  Index ix(inv, kNow);
  auto rows = healthRows(ix);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Cells[1].text(), "ds");
  // Field 4 is the rule key, following the label order checked in the previous test.
  EXPECT_EQ(rows[0].Detail()[0].Fields[4].Value, "ds-full");
}

}  // namespace
}  // namespace km::report

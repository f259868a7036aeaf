// Compute views, the report index and the cluster groups and totals.
#include <gtest/gtest.h>

#include <thread>

#include "report/build.hpp"
#include "report/builders.hpp"
#include "report/details.hpp"
#include "report/format.hpp"
#include "report/index.hpp"

namespace km::report {
namespace {

using inventory::Cluster;
using inventory::Datastore;
using inventory::Host;
using inventory::Inventory;
using inventory::VM;

// Every Index and Report here gets this fixed time, so uptimes do not depend on when the tests
// run.
const base::Time kNow = base::Time::fromCivil(2025, 6, 1, 12, 0, 0);

// The origin is left at its default; tests that mix origins set it on the VM afterwards, and it
// must equal the host's origin for the two to be joined.
VM vm(std::string name, std::string host, std::string power = "poweredOn", int64_t vcpu = 2,
      int64_t mb = 4096) {
  VM v;
  v.Name = std::move(name);
  v.Host = std::move(host);
  v.PowerState = std::move(power);
  v.VCPU = vcpu;
  v.MemoryMB = mb;
  return v;
}

// With 2000 MHz per core, the default 8 cores give the 16 GHz seen in the detail tests, and memory
// is 64 GiB. The cast comes before the shift because 64 << 30 does not fit a 32-bit int.
Host host(std::string name, std::string cluster, int64_t cores = 8, std::string origin = "") {
  Host h;
  h.Name = std::move(name);
  h.Cluster = std::move(cluster);
  h.CPUCores = cores;
  h.CPUMHz = 2000;
  h.MemoryBytes = int64_t(64) << 30;
  h.Origin = std::move(origin);
  return h;
}

// With an empty moref the cluster can be keyed by name only.
Cluster cluster(std::string name, std::string origin = "", std::string moref = "") {
  Cluster c;
  c.Name = std::move(name);
  c.Origin = std::move(origin);
  c.MoRef = std::move(moref);
  return c;
}

// Reads the display text of a row in column order, so a test can compare the whole row at once;
// tones and sort numbers need checks of their own.
std::vector<std::string> texts(const Row& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Cells) out.emplace_back(c.text());
  return out;
}

std::vector<std::string> titles(const std::vector<Section>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.Title);
  return out;
}

TEST(Index, LookupsByNameAndDatastore) {
  Inventory inv;
  inv.Hosts = {host("h1", "C"), host("h1", "D")};
  VM a = vm("a", "h1");
  a.Datastore = "ds1";
  // VM a names ds1 both directly and through a disk, ds2 through a disk only, and one disk names
  // no datastore. The lookups must list a once under ds1, find it under ds2 and keep nothing under
  // the empty name.
  a.Disks = {{"d1", 1, false, "", "ds1", "", "", "", "", ""},
             {"d2", 1, false, "", "ds2", "", "", "", "", ""},
             {"d3", 1, false, "", "", "", "", "", "", ""}};
  // Two adapters on one network must still list the VM once.
  a.NICs = {{"n1", "VMXNET3", "net", "", true, true, {}}, {"n2", "VMXNET3", "net", "", true, true, {}}};
  VM b = vm("b", "h1");
  b.Disks = {{"d1", 1, false, "", "ds1", "", "", "", "", ""}};
  inv.VMs = {a, b};
  Index ix(inv, kNow);
  EXPECT_EQ(ix.host("", "h1")->Cluster, "D");  // the later host of a name wins
  EXPECT_EQ(ix.host("", "nope"), nullptr);
  EXPECT_EQ(ix.vmsByDatastore("", "ds1").size(), 2u);
  EXPECT_EQ(ix.vmsByDatastore("", "ds2").size(), 1u);
  EXPECT_TRUE(ix.vmsByDatastore("", "").empty());
  EXPECT_EQ(ix.vmsByNetwork("", "net").size(), 1u);
  // Two hosts are called h1, yet each VM is listed under that name once.
  EXPECT_EQ(ix.vmsByHost("", "h1").size(), 2u);
}

TEST(ClusterGroups, OrderKeysAndStandaloneGroupsPerOrigin) {
  Inventory empty;
  EXPECT_TRUE(Index(empty, kNow).clusterGroups().empty());

  Inventory inv;
  // The first two clusters share both name and reference and differ only in origin, so the origin
  // has to be part of the key.
  inv.Clusters = {cluster("Prod", "A", "domain-c1"), cluster("Prod", "B", "domain-c1"),
                  cluster("Dev", "A", "")};
  inv.Hosts = {host("s1", "", 4, "B"), host("p1", "Prod", 4, "A"), host("s2", "", 4, "A"),
               host("s3", "", 4, "B")};
  // Hosts[1] is p1 of origin A. This one reference switches origin A to reference keys, while
  // origin B, whose hosts carry none, keeps using names.
  inv.Hosts[1].ClusterMoRef = "domain-c1";
  Index ix(inv, kNow);
  const auto& g = ix.clusterGroups();
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].key, (ClusterKey{"A", "ref:domain-c1"}));  // origin A records references
  EXPECT_EQ(g[1].key, (ClusterKey{"B", "Prod"}));           // origin B does not
  EXPECT_EQ(g[2].key, (ClusterKey{"A", "Dev"}));            // no MoRef: by name
  // Groups for hosts without a cluster come after all clusters, one per origin, in the order in
  // which their first host appears: s1 of B precedes s2 of A.
  EXPECT_EQ(g[3].key, (ClusterKey{"B", ""}));
  // A standalone group has no cluster record behind it, so code that walks the groups must expect
  // a null pointer here.
  EXPECT_EQ(g[3].cluster, nullptr);
  EXPECT_EQ(g[4].key, (ClusterKey{"A", ""}));
  EXPECT_EQ(ix.hostsByCluster(g[0].key).size(), 1u);
  EXPECT_EQ(ix.hostsByCluster(g[3].key).size(), 2u);
  // Both hosts of origin B are standalone, so its Prod group exists but is empty; a cluster
  // without hosts is still listed.
  EXPECT_TRUE(ix.hostsByCluster(g[1].key).empty());

  // Hosts and clusters named alike in two origins never meet.
  Inventory two;
  two.Clusters = {cluster("Prod", "A"), cluster("Prod", "B")};
  two.Hosts = {host("esx1", "Prod", 4, "A"), host("esx1", "Prod", 8, "B")};
  two.VMs = {vm("a", "esx1"), vm("b", "esx1")};
  two.VMs[0].Origin = "A";
  two.VMs[1].Origin = "B";
  Index ix2(two, kNow);
  ASSERT_EQ(ix2.clusterGroups().size(), 2u);
  EXPECT_EQ(ix2.hostsByCluster(ix2.clusterGroups()[0].key).size(), 1u);
  EXPECT_EQ(ix2.totals(ix2.clusterGroups()[0].key).cores, 4);
  EXPECT_EQ(ix2.totals(ix2.clusterGroups()[1].key).cores, 8);
  EXPECT_EQ(ix2.totals(ix2.clusterGroups()[0].key).vms, 1);
  EXPECT_EQ(ix2.totals(ix2.clusterGroups()[1].key).vms, 1);
  EXPECT_EQ(ix2.host("A", "esx1")->Origin, "A");
  EXPECT_EQ(ix2.host("B", "esx1")->Origin, "B");
  // An empty origin is a value like any other and not a wildcard, so it finds neither host.
  EXPECT_EQ(ix2.host("", "esx1"), nullptr);
  ASSERT_EQ(ix2.vmsByHost("A", "esx1").size(), 1u);
  EXPECT_EQ(ix2.vmsByHost("A", "esx1")[0]->Name, "a");
}

TEST(ClusterTotals, CountsPowerTemplatesOriginsAndSharedDatastores) {
  Inventory inv;
  inv.Clusters = {cluster("C1"), cluster("C2")};
  // Two hosts of C1 share a name. Their hardware must be added up, while VMs, which refer to hosts
  // by name, must not be counted twice.
  Host h1 = host("h1", "C1", 8), h1b = host("h1", "C1", 4), h2 = host("h2", "C2", 16);
  h1.CPUUsageMHz = 1000;
  h1.MemUsageMB = 1024;
  inv.Hosts = {h1, h1b, h2};
  VM off = vm("off", "h1", "poweredOff", 4, 1024);
  // A template is left out of all totals even when it is marked as powered on.
  VM tmpl = vm("tmpl", "h1", "poweredOn", 8, 8192);
  tmpl.Template = true;
  VM foreign = vm("foreign", "h1");
  // The host name matches but the origin does not, so this VM belongs to no host here.
  foreign.Origin = "other";
  inv.VMs = {vm("on", "h1", "poweredOn", 2, 2048), off, tmpl, foreign};
  Datastore shared;
  shared.Name = "shared";
  shared.CapacityBytes = 1000;
  shared.FreeBytes = 300;
  shared.UncommittedBytes = 500;
  // The repeated h1 must not count the capacity twice, and a host name that is not in the
  // inventory is ignored.
  shared.Hosts = {"h1", "h2", "h1", "ghost"};
  inv.Datastores = {shared};
  Index ix(inv, kNow);

  const ClusterTotals& t = ix.totals({"", "C1"});
  EXPECT_EQ(t.vms, 2);  // on + off, once although two hosts share the name
  // Only running VMs add vCPUs and memory: the powered-off VM counts towards vms but its 4 vCPUs
  // and 1024 MB do not.
  EXPECT_EQ(t.vcpu, 2);
  EXPECT_EQ(t.vramMB, 2048);
  EXPECT_EQ(t.cores, 12);
  // 12 cores at 2000 MHz; the 128 GiB of memory likewise come from two hosts with 64 GiB each.
  EXPECT_EQ(t.cpuCap, 24000);
  EXPECT_EQ(t.cpuUsed, 1000);
  EXPECT_EQ(t.memUsedMB, 1024);
  EXPECT_EQ(t.memBytes, int64_t(128) << 30);
  ASSERT_EQ(t.datastores.size(), 1u);
  EXPECT_EQ(t.dsCap, 1000);
  EXPECT_EQ(t.dsUsed, 700);
  // Used space is 1000 - 300 = 700, and adding the 500 uncommitted bytes gives 1200, which may
  // exceed the capacity.
  EXPECT_EQ(t.provisioned, 1200);
  // Comparing addresses shows that a second call returns the same object instead of computing a
  // new one.
  EXPECT_EQ(&ix.totals({"", "C1"}), &t);  // cached
  // A datastore mounted in two clusters counts in full for each, so cluster figures cannot simply
  // be added up to a grand total.
  EXPECT_EQ(ix.totals({"", "C2"}).datastores.size(), 1u);
  EXPECT_EQ(ix.totals({"", "C2"}).vms, 0);
}

TEST(ComputeViews, VmCpuMemoryRows) {
  Inventory inv;
  VM t = vm("tmpl", "h1");
  t.Template = true;
  t.Tools.VersionStatus = "guestToolsCurrent";
  VM a = vm("a", "h1", "poweredOn", 4);
  a.CPULimitMHz = 0;
  a.MemLimitMB = -1;
  a.ConfiguredOS = "Linux";
  a.BalloonedMB = 1;
  VM b = vm("b", "h1", "poweredOff", 8);
  b.CoresPerSocket = 4;
  b.CPULimitMHz = -1;
  b.MemLimitMB = 2048;
  b.GuestOS = "Windows";
  b.ConfiguredOS = "Other";
  b.SwappedMB = 5;
  inv.VMs = {t, a, b};
  Index ix(inv, kNow);

  auto vms = vmRows(ix);
  ASSERT_EQ(vms.size(), 3u);
  EXPECT_EQ(vms[0].Cells[1], Cell::lit("Template", Tone::Muted));
  EXPECT_EQ(vms[0].Cells[9], Cell::lit("Template", Tone::Muted));
  EXPECT_EQ(texts(vms[1]), (std::vector<std::string>{"a", "On", "\u2014", "h1", "4", "4 GiB", "0 B", "0 B",
                                                     "Linux", "Unknown", "\u2014", "\u2014", "\u2014",
                                                     "\u2014", "\u2014", "\u2014"}));
  // The columns shown when asked for: addresses and datastores each once.
  b.PrimaryIP = "10.0.0.5";
  b.NICs = {{}, {}};
  b.NICs[0].IPs = {"10.0.0.5", "fe80::1"};
  b.NICs[1].IPs = {"10.0.1.5"};
  b.GuestHostname = "b.example";
  b.Folder = "vm/Prod";
  b.Datastore = "ds1";
  b.Disks = {{}, {}};
  b.Disks[0].Datastore = "ds1";
  b.Disks[1].Datastore = "ds2";
  b.HWVersion = "vmx-19";
  b.InstanceUUID = "5012-ab";
  inventory::Inventory one = inv;
  one.VMs = {b};
  Index withIPs(one, kNow);
  auto more = vmRows(withIPs);
  std::vector<std::string> optional = texts(more[0]);
  optional.erase(optional.begin(), optional.begin() + 10);
  EXPECT_EQ(optional, (std::vector<std::string>{"10.0.0.5, fe80::1, 10.0.1.5", "b.example", "vm/Prod",
                                                "ds1, ds2", "vmx-19", "5012-ab"}));
  EXPECT_EQ(vms[2].Cells[8].text(), "Windows");
  EXPECT_EQ(titles(vms[1].Detail()).front(), "General");

  auto cpu = cpuRows(ix);
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(texts(cpu[0]),
            (std::vector<std::string>{"a", "4", "4", "1", "0 MHz", "0 MHz", "\u2014", "Disabled", "0 MHz"}));
  EXPECT_EQ(cpu[0].Cells[5].tone(), Tone::Warn);
  EXPECT_FALSE(cpu[0].Cells[5].hasNum());
  EXPECT_FALSE(cpu[0].Cells[2].hasNum());
  EXPECT_EQ(cpu[0].Cells[3].num(), 1);
  EXPECT_EQ(cpu[1].Cells[2].text(), "2");
  EXPECT_EQ(cpu[1].Cells[5], Cell::lit("Unlimited"));
  EXPECT_EQ(titles(cpu[0].Detail()).front(), "CPU");

  auto mem = memoryRows(ix);
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].Cells[3].tone(), Tone::Warn);
  EXPECT_EQ(mem[0].Cells[4].tone(), Tone::None);
  EXPECT_EQ(mem[0].Cells[6], Cell::lit("Unlimited"));
  EXPECT_EQ(mem[1].Cells[4].tone(), Tone::Crit);
  EXPECT_EQ(mem[1].Cells[6].text(), "2 GiB");
  EXPECT_EQ(mem[1].Cells[6].tone(), Tone::Warn);
  EXPECT_FALSE(mem[1].Cells[6].hasNum());
  EXPECT_EQ(titles(mem[1].Detail()).front(), "Memory");
}

TEST(ComputeViews, HostRows) {
  Inventory inv;
  Host a = host("a", "");
  Host b = host("b", "C");
  // The warning starts above 365 days, so 366 and exactly 365 days test both sides of the limit.
  // Host a has no boot time and shows a dash.
  b.BootTime = kNow.add(-366 * 24 * base::kHour);
  Host c = host("c", "C");
  c.BootTime = kNow.add(-365 * 24 * base::kHour);
  c.ConnectionState = "disconnected";
  // Host c is in maintenance and disconnected at once; the connection state wins and gives the
  // critical tone.
  c.InMaintenance = true;
  inv.Hosts = {a, b, c};
  VM t = vm("t", "a");
  t.Template = true;
  inv.VMs = {vm("x", "a"), t, vm("y", "a")};
  Index ix(inv, kNow);
  auto rows = hostRows(ix);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Cells[1].text(), "Standalone");
  // Three VMs name host a, but the template is not counted.
  EXPECT_EQ(rows[0].Cells[6].num(), 2);
  EXPECT_EQ(rows[0].Cells[7], Cell::lit("\u2014"));
  EXPECT_EQ(rows[1].Cells[7].text(), "366 days");
  EXPECT_EQ(rows[1].Cells[7].tone(), Tone::Warn);
  EXPECT_EQ(rows[2].Cells[7].text(), "365 days");
  EXPECT_EQ(rows[2].Cells[7].tone(), Tone::None);
  EXPECT_EQ(rows[2].Cells[8], Cell::lit("disconnected", Tone::Crit));
  EXPECT_EQ(rows[0].Detail().size(), 8u);
}

TEST(ComputeViews, ClusterRowsRatiosDrsAndOrigins) {
  Inventory inv;
  Cluster c1 = cluster("Prod");
  // The host count in the row is taken from the cluster record, so it reads 3 although the
  // inventory holds a single host for this cluster.
  c1.Hosts = 3;
  c1.HAEnabled = true;
  c1.DRSEnabled = true;
  c1.DRSBehavior = "manual";
  c1.EffectiveHosts = 2;
  Cluster c2 = cluster("Prod", "vc2");
  c2.DRSEnabled = true;
  c2.DRSBehavior = "fullyAutomated";
  c2.EVCMode = "intel-broadwell";
  inv.Clusters = {c1, c2};
  inv.Sources = {inventory::Source{}, inventory::Source{}};
  // The 5 cores per cluster are chosen for the ratio limit: 20 vCPUs give exactly 4.0, which has
  // no tone, and 21 give 4.2, which warns.
  inv.Hosts = {host("h1", "Prod", 5), host("h2", "Prod", 5, "vc2"), host("s1", "", 0),
               host("s2", "", 0, "vc2")};
  for (int i = 0; i < 20; ++i) inv.VMs.push_back(vm("v" + std::to_string(i), "h1", "poweredOn", 1));
  for (int i = 0; i < 21; ++i) {
    VM v = vm("w" + std::to_string(i), "h2", "poweredOn", 1);
    v.Origin = "vc2";
    inv.VMs.push_back(v);
  }
  // This VM runs on a standalone host with zero cores, so no ratio can be computed; the cell shows
  // a dash and still warns.
  inv.VMs.push_back(vm("big", "s1", "poweredOn", 5));
  Index ix(inv, kNow);
  auto rows = clusterRows(ix);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(texts(rows[0]),
            (std::vector<std::string>{"Prod", "3", "20", "Enabled", "Manual", "Disabled", "4.0 : 1"}));
  EXPECT_EQ(rows[0].Cells[3].tone(), Tone::Ok);
  EXPECT_EQ(rows[0].Cells[4].tone(), Tone::Warn);
  EXPECT_EQ(rows[0].Cells[6].tone(), Tone::None);
  EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"Prod", "0", "21", "Disabled", "Fully automated",
                                                      "intel-broadwell", "4.2 : 1"}));
  EXPECT_EQ(rows[1].Cells[3].tone(), Tone::Muted);
  EXPECT_EQ(rows[1].Cells[4].tone(), Tone::Ok);
  EXPECT_EQ(rows[1].Cells[6].tone(), Tone::Warn);
  EXPECT_EQ(texts(rows[2]), (std::vector<std::string>{"(standalone hosts)", "1", "1", "\u2014", "\u2014",
                                                      "\u2014", "\u2014"}));
  EXPECT_EQ(rows[2].Cells[6].tone(), Tone::Warn);  // 5 vCPUs, no cores
  EXPECT_EQ(rows[3].Cells[0].text(), "(standalone hosts)");

  auto d = rows[0].Detail();
  EXPECT_EQ(titles(d), (std::vector<std::string>{"Configuration", "Capacity", "Hosts", "Datastores"}));
  // The number in brackets is EffectiveHosts, next to the configured 3.
  EXPECT_EQ(d[0].Fields[4].Value, "3 (2)");
  EXPECT_EQ(d[0].Fields[3].Value, "\u2014");
  // The capacity comes from the one host present: 5 cores at 2000 MHz.
  EXPECT_EQ(d[1].Fields[0].Value, "0 MHz of 10 GHz used");
  EXPECT_EQ(d[1].Fields[3].Value, "4.0 : 1");
  // 20 VMs with 4 GiB each on 64 GiB are 1.25, printed with one decimal as 1.2.
  EXPECT_EQ(d[1].Fields[4].Value, "1.2 : 1");  // 80 GiB of 64 GiB
  EXPECT_EQ(d[3].Empty, "None");
  // Without a cluster record there is no Configuration section, so section positions shift by one
  // for standalone groups.
  EXPECT_EQ(titles(rows[2].Detail()), (std::vector<std::string>{"Capacity", "Hosts", "Datastores"}));
}

TEST(ComputeViews, DrsWordAndTone) {
  // The behavior counts only while DRS is enabled and is matched by exact case; a missing or
  // unknown word gives a plain Enabled with a warning. Only full automation gets the Ok tone.
  struct Case {
    bool enabled;
    std::string behavior, word;
    Tone tone;
  } cases[] = {
      {false, "fullyAutomated", "Disabled", Tone::Muted},
      {true, "manual", "Manual", Tone::Warn},
      {true, "partiallyAutomated", "Partially automated", Tone::Warn},
      {true, "fullyAutomated", "Fully automated", Tone::Ok},
      {true, "", "Enabled", Tone::Warn},
      {true, "FullyAutomated", "Enabled", Tone::Warn},
  };
  for (const Case& c : cases) {
    Inventory inv;
    Cluster cl = cluster("C");
    cl.DRSEnabled = c.enabled;
    cl.DRSBehavior = c.behavior;
    inv.Clusters = {cl};
    Index ix(inv, kNow);
    auto rows = clusterRows(ix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Cells[4].text(), c.word) << c.behavior;
    EXPECT_EQ(rows[0].Cells[4].tone(), c.tone) << c.behavior;
    // The detail must use the same word as the row.
    EXPECT_EQ(rows[0].Detail()[0].Fields[2].Value, c.word) << c.behavior;
  }
}

TEST(ComputeViews, PoolRowsAndDetail) {
  Inventory inv;
  inventory::ResourcePool p;
  p.Name = "Gold";
  p.Path = "Prod/Gold";
  p.Cluster = "Prod";
  p.CPULimitMHz = 12000;
  p.MemLimitMB = -1;
  p.MemReservationMB = 1024;
  // The row shows this stored count, while the detail lists the VMs whose pool path matches. Here
  // none does, so the row reads 7 over an empty list.
  p.VMs = 7;
  p.CPUExpandable = true;
  inv.ResourcePools = {p};
  VM v = vm("v", "h");
  v.ResourcePool = "Prod/Resources/Gold";  // names the pool by another path
  inv.VMs = {v};
  Index ix(inv, kNow);
  auto rows = poolRows(ix);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(texts(rows[0]),
            (std::vector<std::string>{"Prod/Gold", "Prod", "\u2014", "\u2014", "12 GHz", "1 GiB", "7"}));
  // Any set CPU limit on a pool is flagged; 12000 MHz is shown as 12 GHz.
  EXPECT_EQ(rows[0].Cells[4].tone(), Tone::Warn);
  auto d = rows[0].Detail();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Fields[2].Value, "Yes");
  EXPECT_EQ(d[0].Fields[3].Value, "12 GHz");
  EXPECT_EQ(d[1].Fields[3].Value, "Unlimited");
  EXPECT_TRUE(d[2].Rows.empty());
  EXPECT_EQ(d[2].Empty, "No VMs in this pool");
}

TEST(Details, VmDetail) {
  Inventory inv;
  VM off = vm("off", "h", "poweredOff");
  // A powered-off VM may still carry an old boot time, which must not be shown as uptime.
  off.BootTime = kNow.add(-5 * 24 * base::kHour);
  off.UsedBytes = 1024;
  off.ProvisionedBytes = 2048;
  off.CPULimitMHz = -1;
  VM on = vm("on", "h");
  // Uptime counts whole days, so one hour reads 0 days and not a dash.
  on.BootTime = kNow.add(-base::kHour);
  on.CPULimitMHz = 0;
  on.CoresPerSocket = 2;
  on.Disks = {{"Hard disk 1", 1 << 30, true, "physicalMode", "ds", "[ds] on/on.vmdk", "SCSI 0:0", "LSI Logic",
               "independent_persistent", "sharingNone"}};
  inv.VMs = {off, on};
  Index ix(inv, kNow);

  auto d = vmDetail(ix, inv.VMs[0]);
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(titles(d), (std::vector<std::string>{"General", "Configuration", "CPU", "Memory", "VMware Tools",
                                                 "Virtual disks", "Network adapters", "Guest partitions",
                                                 "Snapshots", "CD/DVD & USB"}));
  EXPECT_EQ(d[0].Fields[0].Value, "Off");
  EXPECT_EQ(d[0].Fields[9].Label, "Uptime");
  EXPECT_EQ(d[0].Fields[9].Value, "\u2014");
  EXPECT_EQ(d[2].Fields[3].Value, "Unlimited");
  // The total row comes last and is added even without disks, so the row list is never empty here;
  // the Empty text is set all the same.
  ASSERT_EQ(d[5].Rows.size(), 1u);  // the total row alone
  EXPECT_EQ(d[5].Rows[0][0].text(), "Total");
  EXPECT_EQ(d[5].Rows[0][1].text(), "0 B");
  // Both figures come from the VM's own fields and not from a sum over its disks.
  EXPECT_EQ(d[5].Rows[0][3].text(), "In use: 1 KiB \u00b7 provisioned: 2 KiB");
  EXPECT_EQ(d[5].Empty, "No virtual disks");

  auto e = vmDetail(ix, inv.VMs[1]);
  EXPECT_EQ(e[0].Fields[9].Value, "0 days");
  EXPECT_EQ(e[2].Fields[1].Value, "1 \u00d7 2");
  EXPECT_EQ(e[2].Fields[3].Value, "0 MHz");
  ASSERT_EQ(e[5].Rows.size(), 2u);
  EXPECT_EQ(e[5].Rows[0][5].text(), "RDM (physicalMode)");
  EXPECT_EQ(e[5].Rows[1][1].text(), "1 GiB");
}

TEST(Details, HostDatastoreAndFileDetails) {
  Inventory inv;
  Host h = host("h1", "");
  h.InMaintenance = true;
  h.ConnectionState = "connected";
  h.CPUUsageMHz = 4000;
  h.MemUsageMB = 32768;
  inv.Hosts = {h};
  Datastore ds;
  ds.Name = "ds";
  // The host named ghost is not in the inventory; it keeps its row in the mount list with a dash
  // for the cluster.
  ds.Hosts = {"h1", "ghost"};
  inv.Datastores = {ds};
  // 7919 leaves 19 when divided by 25 and shares no factor with it, so the sizes are 1 to 25, each
  // once and out of order: 1, 20, 14 and so on. The file list therefore has to sort them itself.
  for (int i = 0; i < 25; ++i)
    inv.Files.push_back({"", "ds", "f" + std::to_string(i), "Log", (i * 7919) % 25 + 1, {}, ""});
  Index ix(inv, kNow);

  auto hd = hostDetail(ix, inv.Hosts[0]);
  ASSERT_EQ(hd.size(), 8u);
  EXPECT_EQ(hd[0].Fields[0].Value, "Standalone");
  // 4000 of 8 x 2000 MHz is 25%, and 32768 MB of 64 GiB is 50%.
  EXPECT_EQ(hd[2].Fields[0].Value, "4000 MHz of 16 GHz (25%)");
  EXPECT_EQ(hd[2].Fields[1].Value, "32 GiB of 64 GiB (50%)");
  EXPECT_EQ(hd[3].Empty, "None reported");
  EXPECT_EQ(hd[7].Empty, "No VMs on this host");
  // hostDetailFn returns a function that builds the sections when called, with the named section
  // moved to the front.
  auto led = hostDetailFn(ix, inv.Hosts[0], "Storage paths")();
  EXPECT_EQ(led[0].Title, "Storage paths");
  EXPECT_EQ(led[1].Title, "General");

  // The key with two empty parts selects the hosts that have neither origin nor cluster.
  Section list = hostListSection(ix.hostsByCluster({"", ""}));
  ASSERT_EQ(list.Rows.size(), 1u);
  EXPECT_EQ(list.Rows[0][2].text(), "25%");
  EXPECT_EQ(list.Rows[0][2].num(), 25);
  EXPECT_EQ(list.Rows[0][3].num(), 50);
  EXPECT_EQ(list.Rows[0][4].text(), "maintenance");

  auto dd = datastoreDetail(ix, inv.Datastores[0]);
  ASSERT_EQ(dd.size(), 5u);
  // No capacity was set, so free space reads Unknown instead of a percentage of zero.
  EXPECT_EQ(dd[1].Fields[2].Value, "Unknown");
  EXPECT_EQ(dd[1].Fields[4].Value, "0 B");
  ASSERT_EQ(dd[2].Rows.size(), 2u);
  EXPECT_EQ(dd[2].Rows[0][1].text(), "Standalone");
  EXPECT_EQ(dd[2].Rows[1][1].text(), "\u2014");
  EXPECT_EQ(dd[3].Empty, "No VMs on this datastore");
  ASSERT_EQ(dd[4].Rows.size(), 10u);
  // The ten largest of 25 files appear in falling order, with sizes 25 down to 16.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dd[4].Rows[i][2].num(), 25 - i);

  auto fd = fileDetail(inv.Files[0]);
  ASSERT_EQ(fd.size(), 1u);
  EXPECT_EQ(fd[0].Fields[2].Value, "[ds] f0");
  EXPECT_EQ(fd[0].Fields[6].Value, "No \u2014 referenced by inventory");
}

TEST(Details, DatastoreSpace) {
  Inventory inv;
  Datastore ds;
  ds.Name = "ds";
  ds.CapacityBytes = 1000;
  ds.FreeBytes = 50;
  ds.UncommittedBytes = 250;
  inv.Datastores = {ds};
  Index ix(inv, kNow);
  auto d = datastoreDetail(ix, inv.Datastores[0]);
  EXPECT_EQ(d[1].Fields[1].Value, "950 B");
  EXPECT_EQ(d[1].Fields[2].Value, "50 B (5%)");
  // Used 950 plus uncommitted 250 is 1200 bytes: 1.2 KiB after rounding and 120% of the capacity.
  EXPECT_EQ(d[1].Fields[4].Value, "1.2 KiB (120% of capacity)");
  // An inventory without any files is reported as a missing scan, not as an empty datastore.
  EXPECT_EQ(d[4].Empty, "File scan not available");
}

// A built report is read by many request threads at once: details must come
// out the same on every thread, without locks on the caller's side.
TEST(Details, ConcurrentRowDetailsAgree) {
  Inventory inv;
  inv.Clusters = {cluster("C1"), cluster("C2")};
  // Hosts h0 to h2 go to C1, h3 and h4 to C2, and h5 stays standalone, so the details cover all
  // three kinds of group. Each host gets 10 of the 60 VMs.
  for (int h = 0; h < 6; ++h)
    inv.Hosts.push_back(host("h" + std::to_string(h), h < 3 ? "C1" : h < 5 ? "C2" : ""));
  for (int v = 0; v < 60; ++v) inv.VMs.push_back(vm("v" + std::to_string(v), "h" + std::to_string(v % 6)));
  Report r = Build(inv, kNow);
  const char* ids[] = {"vms", "cpu", "hosts", "clusters", "memory"};
  // Writes the details of every row of the five views into one string, so a single comparison
  // covers them all.
  auto all = [&] {
    std::string out;
    base::JsonWriter w(out);
    for (const char* id : ids)
      for (size_t i = 0; i < r.view(id)->Rows.size(); ++i)
        writeJSON(w, *r.RowDetail(id, static_cast<int64_t>(i)));
    w.finish();
    return out;
  };
  const std::string want = all();
  // Sized before the threads start: each thread writes to its own element, and growing the vector
  // later would move the strings they refer to.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = all(); });
  // The results may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace km::report

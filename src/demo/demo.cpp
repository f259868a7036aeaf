/*
 * Builds a made-up vSphere inventory from fixed tables and simple arithmetic on list positions,
 * with no random source. Inventory drives it: cluster rows yield clusters and hosts, vmDefs yields
 * VMs, and applyStories then alters a few VMs by name to give them notable conditions. Pools,
 * datastores and files are derived last, because they count or list what the finished VMs and
 * hosts contain. Dates are taken relative to one Clock, so the data ages with the instant passed
 * in. Names tie the tables together, so a rename in one has to be carried through the others.
 */
#include "demo/demo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string_view>
#include <type_traits>

namespace km::demo {

namespace inv = km::inventory;
using base::Time;

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;
// The int64_t operand is needed: a shift by 40 is wider than a 32-bit int.
constexpr int64_t kTiB = int64_t{1} << 40;

// The IQN naming authority of the demo's software iSCSI adapters.
constexpr const char* kIQNPrefix = "iqn.2024-01.example.northwind";

// kDomain is appended as it stands; no separator is added here.
std::string fqdn(std::string_view shortName) { return std::string(shortName) + kDomain; }

// Fills a list from a braced list of its elements.
template <class T>
void fill(inv::List<T>& list, std::initializer_list<std::type_identity_t<T>> items) {
  // T is deduced from the list argument alone, since std::type_identity_t keeps the items out of
  // deduction. That is what lets callers pass nested braces for the elements.
  list.assign(items);
}

// One row of the demo cluster table.
struct ClusterDef {
  std::string name;
  // Copied to the cluster's EVCMode; empty for Dev.
  std::string evc;
  // Datastore for the cluster's VMs, unless demoVM moves a VM with a large second disk elsewhere.
  std::string primaryDS;
  std::string uplinkSwitch;
  std::vector<std::string> hosts;
  // Runs parallel to hosts: entry i is the ESXi version of host i. It needs an entry for each
  // host, or the at() in demoHost throws.
  std::vector<std::string> versions;
  std::string model;
  std::string cpuModel;
  // Cores and memory are per host; Inventory multiplies them by the number of hosts for the
  // cluster totals.
  int64_t cores = 0;
  int64_t memGiB = 0;
  int64_t pnicMbps = 0;
};

std::vector<ClusterDef> clusterDefs() {
  // Six consecutive short names, so names(7) gives esx07 to esx12. The starts 1, 7 and 13 keep the
  // clusters from sharing a name, and the six matches the length of each versions list.
  auto names = [](int from) {
    std::vector<std::string> v;
    for (int i = 0; i < 6; ++i) v.push_back(fmt::format("esx{:02d}", from + i));
    return v;
  };
  return {
      {"Prod-A",
       "intel-sapphirerapids",
       "ds-prod-ssd-01",
       "DSwitch-Prod",
       names(1),
       {"8.0.3", "8.0.3", "8.0.3", "8.0.3", "8.0.3", "8.0.3"},
       "PowerEdge R760",
       "Intel(R) Xeon(R) Gold 6430",
       64,
       1024,
       25000},
      {"Prod-B",
       "intel-icelake",
       "ds-prod-ssd-02",
       "DSwitch-Prod",
       names(7),
       {"8.0.1", "8.0.3", "8.0.3", "8.0.3", "8.0.3", "8.0.3"},
       "ProLiant DL380 Gen11",
       "Intel(R) Xeon(R) Gold 6438N",
       64,
       768,
       25000},
      {"Dev",
       "",
       "ds-dev-01",
       "DSwitch-Dev",
       names(13),
       {"8.0.2", "7.0.3", "7.0.3", "8.0.2", "8.0.2", "8.0.2"},
       "PowerEdge R650",
       "Intel(R) Xeon(R) Silver 4314",
       32,
       512,
       10000},
  };
}

// Each version named in clusterDefs needs an entry here, because demoHost looks it up with at(),
// which throws on a missing key.
const std::map<std::string, std::string, std::less<>>& esxiBuilds() {
  static const std::map<std::string, std::string, std::less<>> builds = {
      {"8.0.3", "24022510"}, {"8.0.2", "22380479"}, {"8.0.1", "21495797"}, {"7.0.3", "20036589"}};
  return builds;
}

// The reference instant and the two kinds of time arithmetic on it.
class Clock {
 public:
  explicit Clock(const Time& now) {
    // Rebuilding from whole seconds drops the fraction, while in() carries over the offset and
    // abbreviation of the reading.
    ref_ = Time::unix(now.unixSeconds()).in(now.offset(), now.abbreviation());
    // A reading in the machine's own zone does calendar arithmetic in that
    // zone (so daylight-saving changes show); any other keeps its offset.
    local_ = ref_.local().identical(ref_);
  }

  const Time& ref() const { return ref_; }

  // Exactly n × 24 hours before the reference instant.
  Time ago(int64_t days) const {
    // The step is a fixed number of hours, so across a daylight-saving change the local wall-clock
    // hour can differ from the reference's. local() then shows the offset valid on that earlier
    // day, not today's.
    Time t = ref_.add(-days * 24 * base::kHour);
    return local_ ? t.local() : t;
  }

  // Years, months and days added on the calendar of the reference instant's
  // zone, overflow normalised (31 January plus one month is 2 or 3 March).
  Time date(int64_t years, int64_t months, int64_t days) const {
    base::Civil c = ref_.civil();
    int64_t m0 = static_cast<int64_t>(c.month - 1) + months;
    // Integer division truncates toward zero, so negative month counts are shifted by 11 first.
    // March minus six months gives m0 = 2 - 6 = -4, carry = -15 / 12 = -1, and m0 becomes 8:
    // September of the year before.
    int64_t carry = (m0 >= 0 ? m0 : m0 - 11) / 12;  // floor division
    int64_t year = c.year + years + carry;
    m0 -= carry * 12;
    // Counting from the first of the target month lets a day past its end run on into the next
    // month, and lets days be negative or larger than a month.
    int64_t day = base::daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (c.day - 1) + days;
    int64_t y;
    unsigned mo, d;
    base::civilFromDays(day, y, mo, d);
    // The local branch looks up the offset for the target date, so the wall-clock hour is kept
    // across a daylight-saving change where that hour exists. The other branch reuses the
    // reference's offset for any date.
    if (local_)
      return base::localFromCivil(y, static_cast<int>(mo), static_cast<int>(d), c.hour, c.minute, c.second);
    return Time::fromCivil(y, static_cast<int>(mo), static_cast<int>(d), c.hour, c.minute, c.second, 0,
                           ref_.offset(), ref_.abbreviation());
  }

 private:
  Time ref_;
  bool local_ = false;
};

// Appends count copies of proto named stem-01, stem-02 and so on. The name in proto is
// overwritten, which is why vmDefs leaves it empty in these calls.
void add(std::vector<VMDef>& out, std::string_view stem, int count, const VMDef& proto) {
  for (int n = 1; n <= count; ++n) {
    VMDef d = proto;
    d.name = fmt::format("{}-{:02d}", stem, n);
    out.push_back(std::move(d));
  }
}

// Here i is the host's position within its cluster, not in the whole inventory. Most variation
// between hosts comes from i and the cluster name; esx07, esx08, esx15 and esx18 are singled out
// by short name to differ from their neighbours.
inv::Host demoHost(int i, const std::string& shortName, const Clock& clock, const ClusterDef& row) {
  const bool prodA = row.name == "Prod-A", prodB = row.name == "Prod-B", dev = row.name == "Dev";
  // A number distinct across the inventory: 10 to 15 for Prod-A, 20 to 25 for Prod-B, 30 to 35 for
  // Dev. It goes into MAC and IP addresses, so a cluster of more than ten hosts would run into the
  // next range.
  const int g = i + (prodA ? 10 : prodB ? 20 : 30);
  // Cycles through -0.05, 0 and 0.05. It is added to the CPU share and subtracted from the memory
  // share, so hosts busier on CPU use less memory.
  const double e = 0.05 * static_cast<double>((i % 3) - 1);
  const double cpuFrac = prodA ? 0.68 : prodB ? 0.52 : 0.39;
  const double memFrac = prodA ? 0.74 : prodB ? 0.61 : 0.70;
  const bool esx07 = shortName == "esx07";
  const std::string& version = row.versions.at(static_cast<size_t>(i));
  const std::string& build = esxiBuilds().at(version);

  inv::Host h;
  h.Name = fqdn(shortName);
  h.MoRef = "host-" + shortName;
  h.Cluster = row.name;
  h.Vendor = prodB ? "HPE" : "Dell Inc.";
  h.Model = row.model;
  h.Serial = fmt::format("SN{:06d}", i * 7919 + static_cast<int64_t>(row.name.size()) * 31 + 100000);
  h.BIOSVersion = "2.3.5";
  h.BIOSDate = clock.date(-1, -2, 0);
  h.CPUModel = row.cpuModel;
  h.CPUSockets = 2;
  h.CPUCores = row.cores;
  h.CPUThreads = 2 * row.cores;
  h.CPUMHz = 2100;
  h.MemoryBytes = row.memGiB * kGiB;
  // The first Prod-A host gets 0.68 - 0.05 = 0.63 of 64 × 2100 = 134400 MHz, or about 84670 MHz.
  h.CPUUsageMHz = static_cast<int64_t>((cpuFrac + e) * static_cast<double>(row.cores * 2100));
  h.MemUsageMB = static_cast<int64_t>((memFrac - e) * static_cast<double>(row.memGiB * 1024));
  h.Version = version;
  h.Build = build;
  h.FullName = "VMware ESXi " + version + " build-" + build;
  h.ConnectionState = "connected";
  h.PowerState = "poweredOn";
  h.InMaintenance = shortName == "esx18";
  // Apart from esx07 with 418 days, uptimes lie between 34 and 182 days. For i = 5 the sum is 185
  // % 180 + 34 = 39 days.
  h.BootTime = clock.date(0, 0, -(esx07 ? 418 : (i * 37 % 180) + 34));
  fill(h.NTPServers, {fqdn("ntp1"), fqdn("ntp2")});
  fill(h.DNSServers, {"10.0.0.10", "10.0.0.11"});

  for (int n = 0; n < 4; ++n) {
    inv::HostNIC nic;
    nic.Device = fmt::format("vmnic{}", n);
    nic.Driver = prodA ? "bnxtnet" : prodB ? "icen" : "ixgben";
    nic.MAC = fmt::format("b4:96:91:{:02x}:{:02x}:{:02x}", g, i, n);
    nic.SpeedMbps = row.pnicMbps;
    nic.Duplex = true;
    // Dev hosts split their four adapters into pairs on two standard switches, the same pairs the
    // VSwitches list below names as uplinks. The other hosts put all four on the distributed
    // switch.
    nic.Switch = dev ? (n < 2 ? "vSwitch0" : "vSwitch1") : "DSwitch-Prod";
    // Gives esx07 one adapter at 1000 Mbps beside three at the cluster's 25000.
    if (esx07 && n == 1) {
      nic.Driver = "ntg3";
      nic.SpeedMbps = 1000;
    }
    h.NICs.push_back(std::move(nic));
  }

  struct VMKernelDef {
    const char* device;
    const char* portGroup;
    const char* net;
    int64_t mtu;
  };
  // The loop below assigns services by position in this table, so the rows must stay in this
  // order. Only esx07 has an MTU of 1500 on vMotion, against 9000 on the other hosts.
  const VMKernelDef vmks[] = {{"vmk0", "Management", "10.0.0", 1500},
                              {"vmk1", "vMotion", "10.0.50", esx07 ? 1500 : 9000},
                              {"vmk2", "Storage", "10.0.30", 9000}};
  for (int v = 0; v < 3; ++v) {
    inv::VMKernel k;
    k.Device = vmks[v].device;
    k.PortGroup = vmks[v].portGroup;
    k.IP = fmt::format("{}.{}", vmks[v].net, g);
    k.Netmask = "255.255.255.0";
    k.MAC = fmt::format("00:50:56:6a:{:02x}:{:02x}", g, v);
    k.MTU = vmks[v].mtu;
    if (v == 0) fill(k.Services, {"Management"});
    if (v == 1) fill(k.Services, {"vMotion"});
    // Only Dev hosts list a service on the storage interface; its datastore ds-dev-01 is the one
    // of type vSAN.
    if (v == 2 && dev) fill(k.Services, {"vSAN"});
    h.VMKernels.push_back(std::move(k));
  }

  // Dev hosts use local SAS and software iSCSI with standard switches and return early, so they
  // get no Fibre Channel adapters and no multipath entries.
  if (dev) {
    fill(h.HBAs, {{"vmhba0", "SAS", "PERC H755", "lsi_mr3", "online", ""},
                  {"vmhba64", "iSCSI", "iSCSI Software Adapter", "iscsi_vmk", "online",
                   std::string(kIQNPrefix) + ":" + shortName}});
    // esx15 departs from the other Dev hosts in one flag of vSwitch0 and in having 11 instead of
    // 10 on "VM Network", the network for which vlanOf returns 10.
    const bool esx15 = shortName == "esx15";
    fill(h.VSwitches, {{"vSwitch0", 128, 1500, {"vmnic0", "vmnic1"}, esx15, true, true},
                       {"vSwitch1", 64, 9000, {"vmnic2", "vmnic3"}, false, false, false}});
    fill(h.PortGroups, {{"Management Network", "vSwitch0", 0, {"vmnic0"}},
                        {"VM Network", "vSwitch0", esx15 ? 11 : 10, {"vmnic0", "vmnic1"}},
                        {"Storage", "vSwitch1", 300, {"vmnic2", "vmnic3"}}});
    return h;
  }

  for (int m = 0; m < 2; ++m)
    h.HBAs.push_back({fmt::format("vmhba{}", 64 + m), "Fibre Channel", "QLE2772", "qlnativefc", "online",
                      fmt::format("21:00:00:24:ff:{:02x}:{:02x}:{:02x}", g, i, m)});
  for (std::string ds : {"ds-prod-ssd-01", "ds-prod-ssd-02"}) {
    inv::Multipath mp;
    mp.LUN = fmt::format("naa.600a0980383136{:x}{}", ds.size(), ds.substr(ds.size() - 2));
    mp.Datastore = ds;
    mp.Policy = "VMW_PSP_RR";
    mp.Paths = 4;
    mp.Active = 4;
    mp.Dead = 0;
    // esx07 has a different path policy and one active path of four on both datastores, with none
    // counted as dead.
    if (esx07) {
      mp.Policy = "VMW_PSP_MRU";
      mp.Active = 1;
    }
    // esx08 loses half its paths on this datastore only: two active and two dead still add up to
    // the four in Paths, and the policy stays as it was.
    if (shortName == "esx08" && ds == "ds-prod-ssd-02") {
      mp.Active = 2;
      mp.Dead = 2;
    }
    h.Multipaths.push_back(std::move(mp));
  }
  return h;
}

// The result is also the third octet of the VM's IPv4 address, so a value above 255 would give an
// impossible address. A new network in vmDefs needs a line here, or it silently gets 10.
int64_t vlanOf(std::string_view net) {
  if (net == "PG-Web-110") return 110;
  if (net == "PG-DB-120") return 120;
  if (net == "PG-App-130") return 130;
  if (net == "PG-Infra-100") return 100;
  if (net == "PG-Backup-200") return 200;
  return 10;  // VM Network
}

// k is the VM's position in vmDefs, and it feeds the identifiers, addresses, dates and usage
// figures. Inserting a definition in the middle therefore changes these for all VMs after it;
// appending one does not disturb those before it.
inv::VM demoVM(int k, const std::string& hostShort, const std::string& poolPath, const Clock& clock,
               const VMDef& d, const ClusterDef& row) {
  std::string ds = row.primaryDS;
  // Catches file-01 and file-02 with 4096 GiB and mail-01 with exactly 800. The app-erp VMs have a
  // second disk of 500 and stay on the cluster's primary datastore.
  if (d.cluster == "Prod-B" && d.disksGiB.size() >= 2 && d.disksGiB[1] >= 800) ds = "ds-prod-nl-01";
  const bool windows = d.guestID.starts_with("win");
  const bool prodA = d.cluster == "Prod-A";
  const int64_t vlan = vlanOf(d.net);
  const uint64_t uk = static_cast<uint64_t>(k);

  inv::VM vm;
  vm.Name = d.name;
  vm.MoRef = fmt::format("vm-{}", k + 1001);
  // k appears in hex in the first and last groups, padded so the groups keep 8 and 12 digits: k =
  // 10 gives 4211000a-7c1e-4b2a-9f3d-a1b2c3d4000a.
  vm.UUID = fmt::format("4211{:04x}-7c1e-4b2a-9f3d-{:012x}", uk, uk + 0xa1b2c3d40000ULL);
  vm.InstanceUUID = fmt::format("5011{:04x}-2b3c-4d5e-8f60-{:012x}", uk, uk + 0xf1e2d3c40000ULL);
  vm.Template = false;
  vm.PowerState = d.on ? "poweredOn" : "poweredOff";
  vm.Connection = "connected";
  vm.Cluster = d.cluster;
  vm.Host = fqdn(hostShort);
  vm.Folder = "Datacenter/vm/" + d.cluster;
  vm.ResourcePool = poolPath;
  vm.Datastore = ds;
  vm.VMXPath = fmt::format("[{}] {}/{}.vmx", ds, d.name, d.name);
  vm.GuestID = d.guestID;
  vm.ConfiguredOS = d.os;
  vm.Firmware = "efi";
  vm.HWVersion = prodA ? "vmx-21" : "vmx-20";
  vm.CBTEnabled = d.cluster != "Dev";
  // Between 20 and 319 days ago; k = 30 gives 330 % 300 + 20 = 50.
  vm.ConfigChanged = clock.date(0, 0, -((k * 11 % 300) + 20));
  vm.VCPU = d.vcpu;
  // Equal to VCPU, so the VM has a single virtual socket.
  vm.CoresPerSocket = d.vcpu;
  vm.CPUReservationMHz = 0;
  // vSphere writes -1 for a resource without a limit; the memory limit below follows the same
  // rule.
  vm.CPULimitMHz = -1;
  vm.CPUShares = "normal";
  vm.CPUHotAdd = d.vcpu <= 4;
  vm.MemoryMB = d.memGiB * 1024;
  vm.MemReservationMB = 0;
  vm.MemLimitMB = -1;
  vm.MemShares = "normal";
  vm.MemHotAdd = false;
  // Starts from current, running tools, then the steps below adjust single fields for non-Windows
  // guests and for VMs that are off. applyStories may change them once more.
  vm.Tools = {"toolsOk", "guestToolsCurrent", "guestToolsRunning", "12352", "manual"};
  if (!windows) {
    vm.Tools.VersionStatus = "guestToolsUnmanaged";
    vm.Tools.Version = "12389";
  }

  // Boot time, guest details and usage are filled only for running VMs; the others keep the
  // defaults of those fields.
  if (d.on) {
    vm.BootTime = clock.date(0, 0, -((k * 7 % 90) + 3));
    vm.GuestOS = d.os;
    vm.GuestHostname = fqdn(d.name);
    // Each vCPU adds 200 to 1099 MHz: for k = 1 with 4 vCPUs it is 4 × 237 = 948.
    vm.CPUUsageMHz = d.vcpu * ((k * 37 % 900) + 200);
    // Between 15 and 74 percent of the memory, in MB. Dividing last keeps the integer result
    // precise: 16 GiB at 28 percent gives 4587.
    vm.ActiveMemMB = d.memGiB * ((k * 13 % 60) + 15) * 1024 / 100;
  } else {
    vm.Tools.Status = "toolsNotRunning";
    vm.Tools.RunningStatus = "guestToolsNotRunning";
  }

  inv::NIC nic;
  nic.Label = "Network adapter 1";
  nic.Type = d.name == "old-crm-01" ? "E1000" : "VMXNET3";
  nic.Network = d.net;
  nic.MAC = fmt::format("00:50:56:a1:{:02x}:{:02x}", vlan % 256, k);
  nic.Connected = d.on;
  nic.StartConnected = true;
  if (d.on) {
    fill(nic.IPs, {fmt::format("10.10.{}.{}", vlan, k + 20), fmt::format("fe80::250:56ff:fea1:{:x}", k)});
    vm.PrimaryIP = nic.IPs[0];
  }
  vm.NICs.push_back(std::move(nic));

  static const char* const winPaths[] = {"C:\\", "D:\\", "E:\\"};
  static const char* const unixPaths[] = {"/", "/data", "/srv"};
  // Provisioned space starts at the memory size and the loop adds each disk, so a web-prod VM
  // comes to 16 + 120 = 136 GiB. Used space counts the disks alone.
  int64_t provisioned = d.memGiB * kGiB, used = 0;
  for (size_t j = 0; j < d.disksGiB.size(); ++j) {
    const int64_t s = d.disksGiB[j];
    inv::Disk disk;
    disk.Label = fmt::format("Hard disk {}", j + 1);
    disk.CapacityBytes = s * kGiB;
    // Disks are thin except those of 1000 GiB or more in Prod-A, which are the 2048 GiB disks of
    // the sql-prod VMs.
    disk.Thin = !(prodA && s >= 1000);
    disk.Datastore = ds;
    // The first disk carries the plain VM name and later ones a suffix counted from 1, so the
    // second is name_1.vmdk. demoFiles takes its paths from these strings.
    disk.FileName = j == 0 ? fmt::format("[{}] {}/{}.vmdk", ds, d.name, d.name)
                           : fmt::format("[{}] {}/{}_{}.vmdk", ds, d.name, d.name, j);
    disk.Controller = fmt::format("SCSI {}:{}", j, 0);
    disk.ControllerType = "PVSCSI";
    disk.Mode = "persistent";
    disk.Sharing = "sharingNone";
    vm.Disks.push_back(std::move(disk));

    // Usage is 35 to 84 percent of the disk: k = 0, j = 0 with 120 GiB gives 42 GiB. Multiplying
    // in bytes before dividing needs 64-bit arithmetic.
    const int64_t usedJ = (s * ((static_cast<int64_t>(k + j) * 17 % 50) + 35) * kGiB) / 100;
    provisioned += s * kGiB;
    used += usedJ;
    if (d.on) {
      // The path tables have three entries, so a fourth or later disk reuses the third path
      // instead of reading past the end.
      size_t p = std::min<size_t>(j, 2);
      vm.Partitions.push_back(
          {windows ? winPaths[p] : unixPaths[p], s * kGiB - 512 * kMiB, s * kGiB - usedJ});
    }
  }
  vm.ProvisionedBytes = provisioned;
  vm.UsedBytes = used;
  vm.Media.push_back({"CD/DVD drive 1", "CD/DVD", "Client device", "Remote device", false});
  return vm;
}

// No resource pool is set, so demoPools does not count the template, but its datastore name adds
// it to the count for ds-dev-01. The fixed vm-9001 lies well above the numbers demoVM assigns from
// vm-1001 up.
inv::VM templateVM() {
  inv::VM vm;
  vm.Name = "tpl-ubuntu-24.04";
  vm.MoRef = "vm-9001";
  vm.Template = true;
  vm.PowerState = "poweredOff";
  vm.Cluster = "Dev";
  vm.Host = fqdn("esx13");
  vm.Folder = "Templates";
  vm.Datastore = "ds-dev-01";
  vm.VMXPath = "[ds-dev-01] tpl-ubuntu-24.04/tpl-ubuntu-24.04.vmtx";
  vm.ConfiguredOS = "Ubuntu Linux (64-bit)";
  vm.HWVersion = "vmx-21";
  vm.VCPU = 2;
  vm.CoresPerSocket = 2;
  vm.MemoryMB = 4096;
  vm.CPULimitMHz = -1;
  vm.MemLimitMB = -1;
  vm.ProvisionedBytes = 40 * kGiB;
  vm.UsedBytes = 9 * kGiB;
  inv::Disk disk;
  disk.Label = "Hard disk 1";
  disk.CapacityBytes = 40 * kGiB;
  disk.Thin = true;
  disk.Datastore = "ds-dev-01";
  disk.FileName = "[ds-dev-01] tpl-ubuntu-24.04/tpl-ubuntu-24.04.vmdk";
  disk.Controller = "SCSI 0:0";
  disk.ControllerType = "PVSCSI";
  disk.Mode = "persistent";
  vm.Disks.push_back(std::move(disk));
  return vm;
}

// Takes the size in GiB and stores bytes. The parent is referred to by snapshot name, and is left
// empty for the first in a chain.
inv::Snapshot snapshot(std::string name, std::string description, Time created, int64_t sizeGiB,
                       bool quiesced, std::string powerState, bool current, std::string parent = {}) {
  inv::Snapshot s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Created = created;
  s.SizeBytes = sizeGiB * kGiB;
  s.Quiesced = quiesced;
  s.PowerState = std::move(powerState);
  s.Current = current;
  s.Parent = std::move(parent);
  return s;
}

// Matches VMs by exact name, so renaming one in vmDefs drops its changes without an error. It
// overwrites values demoVM has set, and must run before demoFiles, which lists the snapshots and
// configuration dates set here.
void applyStories(inv::Inventory& inventory, const Clock& clock) {
  auto ago = [&](int64_t n) { return clock.ago(n); };
  for (inv::VM& vm : inventory.VMs) {
    if (vm.Name == "file-01") {
      fill(vm.Snapshots,
           {snapshot("backup-temp", "Left behind by backup job", ago(34), 1126, true, "poweredOn", true)});
      vm.Tools.Status = "toolsNotRunning";
      vm.Tools.RunningStatus = "guestToolsNotRunning";
      vm.SwappedMB = 1228;
      // Index 1 is the partition of the 4096 GiB disk. The size check matters because demoVM adds
      // partitions only for a running VM, one per disk.
      if (vm.Partitions.size() > 1) vm.Partitions[1].FreeBytes = 310 * kGiB;
    } else if (vm.Name == "vdi-gold") {
      vm.Annotation = "Golden image \u2014 convert to template?";
    } else if (vm.Name == "app-erp-01") {
      // The second snapshot names the first as its parent, and only the last in the chain is
      // marked current.
      fill(vm.Snapshots,
           {snapshot("pre-upgrade", "", ago(40), 48, true, "poweredOn", false),
            snapshot("post-upgrade-check", "", ago(12), 9, true, "poweredOn", true, "pre-upgrade")});
      vm.BalloonedMB = 6144;
      fill(vm.Media,
           {{"CD/DVD drive 1", "CD/DVD", "Host device", "/vmfs/devices/cdrom/mpx.vmhba0:C0:T0:L0", true}});
    } else if (vm.Name == "old-crm-01") {
      vm.Tools.VersionStatus = "guestToolsTooOld";
      vm.Tools.Version = "10346";
      vm.HWVersion = "vmx-11";
      vm.ConfigChanged = ago(605);
      vm.Annotation = "Decommission? Replaced by new CRM in 2025.";
      // Added beside the CD/DVD drive that demoVM put in the list.
      vm.Media.push_back({"USB 1", "USB", "Passthrough", "Dongle (vendor 0x0529)", false});
    } else if (vm.Name == "sql-prod-01") {
      fill(vm.Snapshots, {snapshot("Before CU14 patch", "Rollback point for SQL Server CU14", ago(79), 212,
                                   false, "poweredOff", true)});
      vm.Tools.VersionStatus = "guestToolsNeedUpgrade";
      vm.Tools.Version = "12320";
      vm.HWVersion = "vmx-19";
      vm.CPUReservationMHz = 4000;
      vm.MemReservationMB = 131072;
      // A third partition with no disk of its own: demoVM gave this VM only two, for its two
      // disks.
      vm.Partitions.push_back({"L:\\", 500 * kGiB, 21 * kGiB});
      vm.Annotation = "Owner: DBA team. Do not vMotion during business hours.";
    } else if (vm.Name == "web-prod-02") {
      fill(vm.Snapshots, {snapshot("test", "", ago(2), 3, false, "poweredOn", true)});
      fill(vm.Media,
           {{"CD/DVD drive 1", "CD/DVD", "ISO", "[iso-library] ubuntu-24.04-live-server-amd64.iso", true}});
    } else if (vm.Name == "build-agent-07") {
      // vmDefs declares this VM as running, so demoVM gave it a boot time, guest OS, addresses and
      // partitions, which are taken back here. Time() is the zero time, meaning unknown.
      vm.PowerState = "poweredOff";
      vm.BootTime = Time();
      vm.GuestOS.clear();
      vm.PrimaryIP.clear();
      vm.Partitions.setAbsent();
      for (inv::NIC& nic : vm.NICs) {
        nic.Connected = false;
        nic.IPs.setAbsent();
      }
      vm.Tools = {"toolsNotInstalled", "guestToolsNotInstalled", "guestToolsNotRunning", "", ""};
      vm.CPULimitMHz = 2000;
    }
  }
}

// The VM list must be complete before this runs, since the counts are taken by comparing each VM's
// ResourcePool with the pool's Path. Inventory assigns no VM to Production-High, so that pool
// counts zero.
std::vector<inv::ResourcePool> demoPools(const inv::Inventory& inventory) {
  std::vector<inv::ResourcePool> pools = {
      {"", "Production-High", "Prod-A/Production-High", "Prod-A", "high", "high", 0, -1, true, 65536, -1,
       true, 0},
      {"", "Production-Normal", "Prod-A/Production-Normal", "Prod-A", "normal", "normal", 0, -1, true, 0, -1,
       true, 0},
      {"", "Production-Normal", "Prod-B/Production-Normal", "Prod-B", "normal", "normal", 0, -1, true, 0, -1,
       true, 0},
      {"", "Dev-Sandbox", "Dev/Dev-Sandbox", "Dev", "low", "low", 0, 20000, false, 0, -1, true, 0},
  };
  for (auto& p : pools)
    p.VMs = std::count_if(inventory.VMs.begin(), inventory.VMs.end(),
                          [&](const inv::VM& vm) { return vm.ResourcePool == p.Path; });
  return pools;
}

// Needs the finished host and VM lists: hosts are attached through their cluster, VMs counted by
// datastore name.
std::vector<inv::Datastore> demoDatastores(const inv::Inventory& inventory) {
  struct DatastoreDef {
    const char* name;
    const char* moref;
    const char* type;
    const char* url;
    // Fixed figures in bytes, not sums over the VMs' disks, so changing a VM in vmDefs leaves them
    // as they are.
    int64_t capacity, free, uncommitted;
    std::vector<std::string> clusters;
    std::vector<std::string> extents;
  };
  // ds-prod-ssd-01 is the tight one: 1638 GiB free of 20 TiB is about 8 percent, and its 5734 GiB
  // uncommitted exceeds what is free. On ds-prod-ssd-02 the 2150 GiB uncommitted still fits into
  // the 2765 GiB free.
  const std::vector<DatastoreDef> defs = {
      {"ds-prod-ssd-01",
       "datastore-101",
       "VMFS 6",
       "ds:///vmfs/volumes/6541a1f2-0c9e3b10/",
       20 * kTiB,
       1638 * kGiB,
       5734 * kGiB,
       {"Prod-A", "Prod-B"},
       {"naa.600a09803831360e01"}},
      {"ds-prod-ssd-02",
       "datastore-102",
       "VMFS 6",
       "ds:///vmfs/volumes/6541a1f2-0c9e3b11/",
       20 * kTiB,
       2765 * kGiB,
       2150 * kGiB,
       {"Prod-A", "Prod-B"},
       {"naa.600a09803831360e02"}},
      {"ds-prod-nl-01",
       "datastore-103",
       "NFS 4.1",
       "ds:///vmfs/volumes/a1b2c3d4-e5f60718/",
       60 * kTiB,
       22 * kTiB,
       3 * kTiB,
       {"Prod-A", "Prod-B"},
       {}},
      {"ds-dev-01",
       "datastore-104",
       "vSAN",
       "ds:///vmfs/volumes/vsan:52a1b2c3d4e5f607/",
       32 * kTiB,
       14 * kTiB,
       8 * kTiB,
       {"Dev"},
       {}},
      {"iso-library",
       "datastore-105",
       "NFS 3",
       "ds:///vmfs/volumes/0f1e2d3c-4b5a6978/",
       2 * kTiB,
       1300 * kGiB,
       0,
       {"Prod-A", "Prod-B", "Dev"},
       {}},
  };
  std::vector<inv::Datastore> out;
  for (const DatastoreDef& d : defs) {
    inv::Datastore ds;
    ds.Name = d.name;
    ds.MoRef = d.moref;
    ds.Type = d.type;
    ds.URL = d.url;
    ds.CapacityBytes = d.capacity;
    ds.FreeBytes = d.free;
    ds.UncommittedBytes = d.uncommitted;
    ds.Accessible = true;
    ds.MaintenanceMode = "normal";
    // A datastore shared by both Prod clusters lists 12 hosts, ds-dev-01 lists 6 and iso-library
    // all 18.
    for (const inv::Host& h : inventory.Hosts)
      if (std::find(d.clusters.begin(), d.clusters.end(), h.Cluster) != d.clusters.end())
        ds.Hosts.push_back(h.Name);
    ds.VMCount = std::count_if(inventory.VMs.begin(), inventory.VMs.end(),
                               [&](const inv::VM& vm) { return vm.Datastore == ds.Name; });
    // Only the two VMFS datastores name extents; for the NFS and vSAN ones the field is left
    // untouched.
    if (!d.extents.empty()) ds.Extents = d.extents;
    out.push_back(std::move(ds));
  }
  return out;
}

// The port groups refer to their switch by name. Their VLAN is a string because a trunk holds a
// range such as 1000-1099. The five PG networks used in vmDefs appear here with the same VLAN
// numbers that vlanOf returns.
void demoDVS(inv::Inventory& inventory) {
  fill(inventory.DVSwitches, {{"", "DSwitch-Prod", "8.0.0", "VMware, Inc.", 12, 9000, 4, true, 6, 520},
                              {"", "DSwitch-Dev", "7.0.0", "VMware, Inc.", 6, 1500, 2, false, 1, 64}});
  fill(
      inventory.DVPortGroups,
      {
          {"", "PG-Infra-100", "DSwitch-Prod", "100", 32, "Static", "Route based on physical NIC load"},
          {"", "PG-Web-110", "DSwitch-Prod", "110", 128, "Static", "Route based on physical NIC load"},
          {"", "PG-DB-120", "DSwitch-Prod", "120", 64, "Static", "Route based on physical NIC load"},
          {"", "PG-App-130", "DSwitch-Prod", "130", 128, "Static", "Route based on physical NIC load"},
          {"", "PG-Backup-200", "DSwitch-Prod", "200", 64, "Static", "Route based on IP hash"},
          {"", "PG-Trunk-Lab", "DSwitch-Prod", "1000-1099", 8, "Ephemeral",
           "Route based on originating virtual port"},
          {"", "PG-Dev-Legacy", "DSwitch-Dev", "90", 64, "Static", "Route based on originating virtual port"},
      });
}

// Lists files in three groups: those derived from each VM, the ISO images, and leftovers that
// carry a reason in Orphan. An empty Orphan marks a file that is accounted for.
std::vector<inv::DatastoreFile> demoFiles(const inv::Inventory& inventory, const Clock& clock) {
  std::vector<inv::DatastoreFile> files;
  auto file = [&](std::string ds, std::string path, std::string type, int64_t size, Time modified,
                  std::string orphan = {}) {
    inv::DatastoreFile f;
    f.Datastore = std::move(ds);
    f.Path = std::move(path);
    f.Type = std::move(type);
    f.SizeBytes = size;
    f.Modified = modified;
    f.Orphan = std::move(orphan);
    files.push_back(std::move(f));
  };
  for (const inv::VM& vm : inventory.VMs) {
    file(vm.Datastore, vm.Name + "/" + vm.Name + ".vmx", "VM configuration", 4096, vm.ConfigChanged);
    for (const inv::Disk& d : vm.Disks) {
      std::string_view path = d.FileName;
      size_t close = path.find(']');
      // Strips the datastore prefix, so "[ds-dev-01] a/b.vmdk" becomes "a/b.vmdk". The 2 covers
      // the bracket and the space; std::min keeps substr from throwing when nothing follows the
      // bracket, and a name without a bracket is kept whole.
      path = close == std::string_view::npos ? path : path.substr(std::min(close + 2, path.size()));
      // File size is a flat 60 percent of capacity, so a 120 GiB disk shows 72 GiB. It is not tied
      // to the VM's UsedBytes.
      file(d.Datastore, std::string(path), "Virtual disk", d.CapacityBytes * 6 / 10, clock.ref());
    }
    // Numbering restarts for each VM and begins at 1, so the second snapshot of app-erp-01 becomes
    // app-erp-01-000002.vmdk. Each snapshot yields one file, however many disks the VM has.
    int n = 0;
    for (const inv::Snapshot& s : vm.Snapshots)
      file(vm.Datastore, fmt::format("{}{}-{:06d}.vmdk", vm.Name + "/", vm.Name, ++n), "Snapshot delta",
           s.SizeBytes, clock.ref());
  }
  // The same path that applyStories mounts in web-prod-02's drive.
  file("iso-library", "ubuntu-24.04-live-server-amd64.iso", "ISO image", 2770 * kMiB, clock.date(0, -6, 0));
  file("iso-library", "windows-server-2022.iso", "ISO image", 5290 * kMiB, clock.date(-1, 0, 0));
  // The leftovers below must not match a path of a VM in the inventory. old-crm-02 and test-vm-9,
  // for instance, are not names vmDefs produces: its test VMs run from test-vm-01 to test-vm-05.
  file("ds-prod-nl-01", "migr-tmp/file-02_1.vmdk", "Virtual disk", 300 * kGiB, clock.date(0, -12, 0),
       "Not attached to any VM");
  file("ds-dev-01", "old-crm-02/old-crm-02.vmdk", "Virtual disk", 60 * kGiB, clock.date(-2, -8, 0),
       "Not attached to any VM");
  file("ds-dev-01", "lab/web-old-000001.vmdk", "Snapshot delta", 52 * kGiB, clock.date(-1, -9, 0),
       "Snapshot delta without a parent VM");
  file("ds-prod-ssd-02", "test-vm-9/test-vm-9.vmx", "VM configuration", 4096, clock.date(-1, -4, 0),
       "VM not in inventory");
  return files;
}

}  // namespace

// The order matters, because the position becomes k in demoVM and also picks the host. Cluster
// names must match clusterDefs, and network names the ones vlanOf knows. The first disk size is
// the one that gets the plain VM name as its file name.
std::vector<VMDef> vmDefs() {
  const std::string ubuntu = "Ubuntu Linux (64-bit)", ubuntuID = "ubuntu64Guest";
  const std::string rhel = "Red Hat Enterprise Linux 9 (64-bit)", rhelID = "rhel9_64Guest";
  const std::string w2022 = "Microsoft Windows Server 2022 (64-bit)", w2022ID = "windows2019srvNext_64Guest";
  std::vector<VMDef> v;
  add(v, "web-prod", 8, {"", "Prod-A", ubuntu, ubuntuID, 4, 16, {120}, "PG-Web-110", true});
  add(v, "sql-prod", 3, {"", "Prod-A", w2022, w2022ID, 16, 128, {100, 2048}, "PG-DB-120", true});
  add(v, "app-api", 6, {"", "Prod-A", rhel, rhelID, 8, 32, {80, 200}, "PG-App-130", true});
  add(v, "cache", 3, {"", "Prod-A", rhel, rhelID, 4, 64, {60}, "PG-App-130", true});
  add(v, "app-erp", 2, {"", "Prod-B", rhel, rhelID, 8, 64, {100, 500}, "PG-App-130", true});
  add(v, "file", 2,
      {"",
       "Prod-B",
       "Microsoft Windows Server 2019 (64-bit)",
       "windows2019srv_64Guest",
       2,
       8,
       {80, 4096},
       "PG-Web-110",
       true});
  add(v, "dc", 2, {"", "Prod-B", w2022, w2022ID, 2, 8, {80}, "PG-Infra-100", true});
  add(v, "backup-proxy", 2, {"", "Prod-B", w2022, w2022ID, 8, 16, {100}, "PG-Backup-200", true});
  v.push_back({"mail-01", "Prod-B", w2022, w2022ID, 8, 48, {100, 800}, "PG-App-130", true});
  // All eight are declared running here; applyStories later switches off build-agent-07.
  add(v, "build-agent", 8, {"", "Dev", ubuntu, ubuntuID, 4, 8, {80}, "VM Network", true});
  add(v, "test-vm", 5, {"", "Dev", ubuntu, ubuntuID, 2, 4, {40}, "VM Network", true});
  v.push_back({"gitlab-01", "Dev", ubuntu, ubuntuID, 8, 32, {100, 500}, "VM Network", true});
  v.push_back({"old-crm-01",
               "Dev",
               "Microsoft Windows Server 2012 R2 (64-bit)",
               "windows8Server64Guest",
               2,
               4,
               {60},
               "VM Network",
               false});
  v.push_back({"vdi-gold",
               "Dev",
               "Microsoft Windows 11 (64-bit)",
               "windows11_64Guest",
               2,
               8,
               {60},
               "VM Network",
               false});
  return v;
}

// The steps run in dependency order: hosts and VMs first, then the changes by name, then what is
// counted from them. Moving demoPools or demoDatastores ahead of the VM loop would leave their
// counts at zero.
inventory::Inventory Inventory(const base::Time& now) {
  const Clock clock(now);
  const std::vector<ClusterDef> rows = clusterDefs();

  inv::Inventory out;
  out.SchemaVersion = 1;
  inv::Source& src = out.Source;
  src.Kind = std::string(inv::kSourceDemo);
  src.Server = fqdn("vcsa01");
  src.Username = "demo";
  src.FullName = "VMware vCenter Server 8.0.3 build-24022515";
  src.Version = "8.0.3";
  src.Build = "24022515";
  src.APIVersion = "8.0.3.0";
  src.APIType = "VirtualCenter";
  src.InstanceID = "8f6c2b1e-3a5d-4c7b-9e21-6d0f4a8b2c13";
  // The reference instant in whole seconds, in the zone of the reading passed in.
  src.CollectedAt = clock.ref();
  src.Duration = 38 * base::kSecond;

  for (const ClusterDef& row : rows) {
    const int64_t n = static_cast<int64_t>(row.hosts.size());
    inv::Cluster c;
    c.Name = row.name;
    c.MoRef = "domain-c" + row.name;
    c.HAEnabled = row.name != "Dev";
    c.AdmissionCtrl = row.name != "Dev";
    c.DRSEnabled = true;
    c.DRSBehavior = row.name == "Prod-B" ? "manual" : "fullyAutomated";
    c.EVCMode = row.evc;
    c.Hosts = n;
    c.EffectiveHosts = n;
    // The 2100 is the clock rate demoHost gives each host and must change with it. Prod-A comes to
    // 6 × 64 × 2100 = 806400 MHz.
    c.TotalCPUMHz = n * row.cores * 2100;
    c.TotalMemBytes = n * row.memGiB * kGiB;
    c.CPUCores = n * row.cores;
    out.Clusters.push_back(std::move(c));
    for (size_t i = 0; i < row.hosts.size(); ++i)
      out.Hosts.push_back(demoHost(static_cast<int>(i), row.hosts[i], clock, row));
  }

  const std::vector<VMDef> defs = vmDefs();
  for (size_t k = 0; k < defs.size(); ++k) {
    const VMDef& d = defs[k];
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const ClusterDef& r) { return r.name == d.cluster; });
    // A definition with an unknown cluster name lands on the first row's hosts and pool, though
    // demoVM still records the name it was given.
    const ClusterDef& row = it == rows.end() ? rows.front() : *it;
    // k counts through the whole list, not per cluster: file-01 has k = 22, and 22 % 6 = 4 picks
    // esx11 in Prod-B.
    const std::string& host = row.hosts[k % row.hosts.size()];
    // These strings must equal the Path values in demoPools, or the VMs drop out of the pool
    // counts.
    std::string pool = row.name == "Dev" ? "Dev/Dev-Sandbox" : row.name + "/Production-Normal";
    out.VMs.push_back(demoVM(static_cast<int>(k), host, pool, clock, d, row));
  }
  // Added after the loop, so it takes no position k.
  out.VMs.push_back(templateVM());

  applyStories(out, clock);

  out.ResourcePools = demoPools(out);
  out.Datastores = demoDatastores(out);
  demoDVS(out);

  // The CPU counts agree with the hosts: 18 hosts with two sockets make 36, and the six Dev hosts
  // on vSAN make 12. Only the vSAN entry has a date, 60 days after the reference instant; Time()
  // in the others means unknown.
  fill(out.Licenses, {
                         {"", "vSphere 8 Enterprise Plus", "\u2022\u2022\u2022\u2022\u2022-4K7QX",
                          "esx.enterprisePlus.cpuPackageCoreLimited", 36, 48, "CPUs", Time()},
                         {"", "vCenter Server 8 Standard", "\u2022\u2022\u2022\u2022\u2022-9P2MT",
                          "vc.standard.instance", 1, 1, "instances", Time()},
                         {"", "vSAN 8 Enterprise", "\u2022\u2022\u2022\u2022\u2022-H3V8R", "vsan.enterprise",
                          12, 12, "CPUs", clock.date(0, 0, 60)},
                     });

  out.Files = demoFiles(out, clock);
  return out;
}

}  // namespace km::demo

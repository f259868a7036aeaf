/*
 * Builds a synthetic inventory in memory from loop indices and one seeded number sequence.
 * Clusters and their pools come first, then hosts, datastores, switches and licences, and last the
 * VMs with their optional file records. The order matters: hosts copy cluster names, datastores
 * copy host names, and VMs copy both from the host they land on. Records refer to each other by
 * these strings, so the same name format has to be used wherever a name is written again. Modulo
 * tests on the index spread the unusual cases evenly, while usage figures and ages come from the
 * shared generator, whose values depend on how many draws came before.
 */
#include "bench/estate.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace km::bench {

using namespace km::inventory;

namespace {

// A small, fixed pseudo-random sequence (64-bit LCG, high bits).
struct Rng {
  // The whole state is this one number, so each draw depends on all earlier ones. Adding, removing
  // or moving a draw anywhere changes the values that follow it.
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Shifting by 33 leaves 31 bits, from 0 to 2147483647. The low bits of such a generator repeat
    // with short periods, which the modulo in the callers would expose.
    return static_cast<uint32_t>(s >> 33);
  }
  // Both ends are included: range(1, 100) takes the draw modulo 100 and adds 1. hi must not be
  // below lo, since hi = lo - 1 would make the divisor zero. Spans must stay below 2^31 for the
  // upper values to be reachable.
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
};

// The cast makes the shift and the products built on it 64-bit; 16 * 1024 * kGiB is 2^44, far
// beyond an int.
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int kHostsPerCluster = 16;
constexpr int kDatastoresPerCluster = 8;

const char* const kGuests[] = {"Red Hat Enterprise Linux 9 (64-bit)",
                               "Microsoft Windows Server 2022 (64-bit)",
                               "Ubuntu Linux (64-bit)",
                               "Microsoft Windows Server 2019 (64-bit)",
                               "SUSE Linux Enterprise 15 (64-bit)",
                               "Debian GNU/Linux 12 (64-bit)"};
const char* const kToolsStatus[] = {"guestToolsCurrent",     "guestToolsCurrent",   "guestToolsCurrent",
                                    "guestToolsNeedUpgrade", "guestToolsUnmanaged", "guestToolsTooOld"};
const char* const kVersions[] = {"8.0.3", "8.0.2", "7.0.3", "8.0.1"};

}  // namespace

Inventory largeEstate(const EstateSize& size) {
  // The fixed seed makes two runs of the same size comparable.
  Rng rng{42};
  Inventory inv;
  inv.SchemaVersion = kSchemaVersion;
  const base::Time collected = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);
  inv.Source = Source{"demo",
                      "vcenter.bench.example",
                      "",
                      "VMware vCenter Server 8.0.3 build-24022515",
                      "8.0.3",
                      "24022515",
                      "8.0.3.0",
                      "VirtualCenter",
                      "bench-0000",
                      collected,
                      95 * base::kSecond};

  // One host in twenty stands alone and the rest fill clusters, rounded up. With 20,000 hosts that
  // is 1,000 standalone and 19,000 clustered, giving 1,188 clusters of which the last holds only 8
  // hosts. Clustered hosts take the indices below `clustered`, and later loops rely on that split.
  const int64_t standalone = size.hosts / 20;
  const int64_t clustered = size.hosts - standalone;
  const int64_t clusters = (clustered + kHostsPerCluster - 1) / kHostsPerCluster;

  for (int64_t c = 0; c < clusters; ++c) {
    Cluster cl;
    cl.Name = fmt::format("cluster-{:04}", c);
    cl.MoRef = fmt::format("domain-c{}", c + 1);
    // The periods 7, 3 and 5 share no factor, so each on/off combination of these three settings
    // turns up within any 105 consecutive clusters.
    cl.HAEnabled = c % 7 != 0;
    cl.AdmissionCtrl = c % 3 != 0;
    cl.DRSEnabled = c % 5 != 0;
    cl.DRSBehavior = c % 4 == 0 ? "manual" : "fullyAutomated";
    cl.EVCMode = c % 2 ? "intel-icelake" : "";
    inv.Clusters.push_back(std::move(cl));
    for (int p = 0; p < 4; ++p) {
      ResourcePool rp;
      rp.Name = fmt::format("pool-{}", p);
      // VMs name their pool by this path, not by the short name, which repeats in each cluster.
      rp.Path = fmt::format("cluster-{:04}/pool-{}", c, p);
      rp.Cluster = fmt::format("cluster-{:04}", c);
      rp.CPUShares = "normal";
      rp.MemShares = p == 3 ? "custom (8000)" : "high";
      // Only the third pool has a CPU limit; -1 is the vSphere value for unlimited.
      rp.CPULimitMHz = p == 2 ? 20000 : -1;
      rp.MemLimitMB = -1;
      rp.MemReservationMB = p * 1024;
      inv.ResourcePools.push_back(std::move(rp));
    }
  }

  inv.Hosts.reserve(static_cast<size_t>(size.hosts));
  for (int64_t h = 0; h < size.hosts; ++h) {
    Host host;
    bool inCluster = h < clustered;
    // For a standalone host this quotient is no cluster of its own: host 19,500 gives 1,218 while
    // the last cluster is 1,187. Clusters may therefore be indexed only after the inCluster test.
    int64_t c = h / kHostsPerCluster;
    host.Name = fmt::format("esx{:05}.bench.example", h);
    host.MoRef = fmt::format("host-{}", h + 100);
    if (inCluster) {
      host.Cluster = inv.Clusters[static_cast<size_t>(c)].Name;
      host.ClusterMoRef = inv.Clusters[static_cast<size_t>(c)].MoRef;
    }
    host.Vendor = "Dell Inc.";
    host.Model = h % 3 ? "PowerEdge R760" : "PowerEdge R750";
    host.Serial = fmt::format("SN{:08}", h);
    host.BIOSVersion = "2.1.5";
    host.BIOSDate = base::Time::fromCivil(2024, 1, 15, 0, 0, 0);
    host.CPUModel = "Intel(R) Xeon(R) Gold 6430";
    host.CPUSockets = 2;
    host.CPUCores = 64;
    host.CPUThreads = 128;
    host.CPUMHz = 2100;
    host.MemoryBytes = 1024 * kGiB;
    host.CPUUsageMHz = rng.range(5000, 90000);
    host.MemUsageMB = rng.range(100'000, 900'000);
    host.Version = kVersions[h % 4];
    host.Build = "24022510";
    host.FullName = "VMware ESXi " + host.Version + " build-24022510";
    // The large prime period makes disconnected hosts rare: 0, 997, 1994 and so on.
    host.ConnectionState = h % 997 == 0 ? "disconnected" : "connected";
    host.PowerState = "poweredOn";
    host.InMaintenance = h % 211 == 0;
    host.BootTime = collected.add(-rng.range(1, 500) * 24 * base::kHour);
    host.NTPServers = {"ntp1.bench.example", "ntp2.bench.example"};
    host.DNSServers = {"10.0.0.53"};
    // The index is split into two bytes of the MAC address and the NIC number is the last, so host
    // 300 gets 2c:01 before it. Addresses stay distinct among hosts up to 65,536 hosts. The fourth
    // NIC of each 50th host gets 0 in place of 25000.
    for (int n = 0; n < 4; ++n)
      host.NICs.push_back(HostNIC{fmt::format("vmnic{}", n), "i40en",
                                  fmt::format("00:50:56:{:02x}:{:02x}:{:02x}", h % 256, h / 256 % 256, n),
                                  n == 3 && h % 50 == 0 ? 0 : 25000, true, n < 2 ? "vSwitch0" : "dvs-01"});
    host.HBAs = {
        HBA{"vmhba0", "SAS", "Dell HBA355i", "lsi_mr3", "online", ""},
        HBA{"vmhba64", "Fibre Channel", "QLogic QLE2772", "qlnativefc", h % 101 ? "online" : "offline",
            fmt::format("20:00:00:25:b5:{:02x}:{:02x}:01", h % 256, h / 256 % 256)}};
    host.VMKernels = {VMKernel{"vmk0",
                               "Management Network",
                               fmt::format("10.1.{}.{}", h / 250, h % 250 + 1),
                               "255.255.0.0",
                               "00:50:56:aa:bb:cc",
                               1500,
                               {"Management"}},
                      VMKernel{"vmk1",
                               "vMotion",
                               fmt::format("10.2.{}.{}", h / 250, h % 250 + 1),
                               "255.255.0.0",
                               "00:50:56:aa:bb:cd",
                               9000,
                               {"vMotion", "Provisioning"}}};
    host.VSwitches = {VSwitch{"vSwitch0", 128, 1500, {"vmnic0", "vmnic1"}, h % 300 == 0, false, false}};
    // Each 500th host carries 11 where the others carry 10 for the same port group name, so hosts
    // disagree within a cluster.
    host.PortGroups = {PortGroup{"Management Network", "vSwitch0", 0, {"vmnic0"}},
                       PortGroup{"vMotion", "vSwitch0", 20, {"vmnic1"}},
                       PortGroup{"VM Network", "vSwitch0", h % 500 == 0 ? 11 : 10, {"vmnic0", "vmnic1"}}};
    // For clustered hosts the names and the naa identifiers repeat the formats of the datastore
    // loop below, so both sides refer to the same volumes. Standalone hosts use the number 9999,
    // which stays clear of the cluster numbers at the default size.
    for (int d = 0; d < kDatastoresPerCluster; ++d)
      host.Multipaths.push_back(Multipath{fmt::format("ds-{:04}-{}", inCluster ? c : 9999, d),
                                          fmt::format("naa.6000{:06}{:02}", c, d), "VMW_PSP_RR", 4, 4,
                                          h % 400 == 0 && d == 0 ? 2 : 0});
    inv.Hosts.push_back(std::move(host));
  }

  // Datastores: eight per cluster, mounted on every host of the cluster;
  // standalone hosts get one local datastore each.
  for (int64_t c = 0; c < clusters; ++c) {
    for (int d = 0; d < kDatastoresPerCluster; ++d) {
      Datastore ds;
      ds.Name = fmt::format("ds-{:04}-{}", c, d);
      // Ten numbers are set aside per cluster and d stays below 8, so the ids cannot meet: cluster
      // 3, datastore 7 is datastore-37. Local datastores carry an extra letter for the same
      // reason.
      ds.MoRef = fmt::format("datastore-{}", c * 10 + d);
      ds.Type = d == 7 ? "NFS 4.1" : "VMFS 6";
      ds.URL = fmt::format("ds:///vmfs/volumes/{:08x}-{:04}/", c, d);
      ds.CapacityBytes = 16 * 1024 * kGiB;
      // Multiplying before dividing keeps the percentage exact to the byte; 100 times 2^44 still
      // fits in 64 bits.
      ds.FreeBytes = rng.range(1, 100) * ds.CapacityBytes / 100;
      ds.UncommittedBytes = rng.range(0, 60) * ds.CapacityBytes / 100;
      ds.Accessible = (c * 8 + d) % 1000 != 0;
      ds.MaintenanceMode = "normal";
      // The upper bound is cut at `clustered`, because the last cluster may be partly filled. With
      // the default size cluster 1,187 would run from 18,992 to 19,007, but hosts from 19,000 on
      // are standalone.
      for (int64_t h = c * kHostsPerCluster; h < std::min(clustered, (c + 1) * kHostsPerCluster); ++h)
        ds.Hosts.push_back(inv.Hosts[static_cast<size_t>(h)].Name);
      ds.Extents = {fmt::format("naa.6000{:06}{:02}", c, d)};
      inv.Datastores.push_back(std::move(ds));
    }
  }
  for (int64_t h = clustered; h < size.hosts; ++h) {
    Datastore ds;
    ds.Name = fmt::format("local-{:05}", h);
    ds.MoRef = fmt::format("datastore-l{}", h);
    ds.Type = "VMFS 6";
    ds.URL = fmt::format("ds:///vmfs/volumes/local-{:05}/", h);
    ds.CapacityBytes = 2 * 1024 * kGiB;
    ds.FreeBytes = rng.range(5, 90) * ds.CapacityBytes / 100;
    ds.Accessible = true;
    ds.MaintenanceMode = "normal";
    ds.Hosts = {inv.Hosts[static_cast<size_t>(h)].Name};
    inv.Datastores.push_back(std::move(ds));
  }

  for (int s = 0; s < 20; ++s) {
    inv.DVSwitches.push_back(DVSwitch{"", fmt::format("dvs-{:02}", s), "8.0.0", "VMware, Inc.", 1000, 9000, 2,
                                      s % 2 == 0, 10, 4096});
    // The names built from s and p are the ones VM adapters refer to. The VLAN text is unique too:
    // switch 3, group 4 gets 134.
    for (int p = 0; p < 10; ++p)
      inv.DVPortGroups.push_back(DVPortGroup{"", fmt::format("dvpg-{:02}-{}", s, p),
                                             fmt::format("dvs-{:02}", s), fmt::format("{}", 100 + s * 10 + p),
                                             128, "Static", "Route based on originating virtual port"});
  }
  // Licence 3 gets 3000, below the 4000 beside it, and licence 5 has a date 30 days after
  // collection. The others keep a default time.
  for (int l = 0; l < 10; ++l)
    inv.Licenses.push_back(License{"", fmt::format("vSphere 8 Enterprise Plus #{}", l), "•••••-ABCDE",
                                   "esx.enterprisePlus.cpuPackage", 4000, l == 3 ? 3000 : 50000, "cpuPackage",
                                   l == 5 ? collected.add(30 * 24 * base::kHour) : base::Time()});

  inv.VMs.reserve(static_cast<size_t>(size.vms));
  // Seven is the most files one VM can add: five fixed ones, a swap file when powered on, and a
  // leftover disk on each 50th VM.
  if (size.files) inv.Files.reserve(static_cast<size_t>(size.vms) * 7);
  for (int64_t v = 0; v < size.vms; ++v) {
    VM vm;
    // VMs are dealt round the hosts, so VM 20,005 shares host 5 with VM 5. The test avoids a
    // modulo by zero when there are no hosts.
    int64_t h = size.hosts ? v % size.hosts : 0;
    // The pointer stays good through the loop because no host is added after this point.
    const Host* host = size.hosts ? &inv.Hosts[static_cast<size_t>(h)] : nullptr;
    bool inCluster = h < clustered;
    int64_t c = h / kHostsPerCluster;
    vm.Name = fmt::format("vm-{:06}-{}", v, v % 3 == 0 ? "web" : v % 3 == 1 ? "app" : "db");
    vm.MoRef = fmt::format("vm-{}", v + 1000);
    // The index appears both split and whole, so UUIDs differ from VM to VM: VM 70,000 gives
    // 42101170-0001-0001-0002-000000011170. The instance UUID has its own prefix to keep the two
    // kinds apart.
    vm.UUID = fmt::format("4210{:04x}-{:04x}-{:04x}-{:04x}-{:012x}", v % 65536, v / 65536, 1, 2, v);
    vm.InstanceUUID = fmt::format("5010{:04x}-{:04x}-{:04x}-{:04x}-{:012x}", v % 65536, v / 65536, 3, 4, v);
    vm.Template = v % 20 == 19;
    // The || binds before the conditional, so a template is powered off whatever its number. The
    // guest, address, usage and partition values below all follow from this state and must be set
    // after it.
    vm.PowerState = vm.Template || v % 7 == 3 ? "poweredOff" : v % 101 == 5 ? "suspended" : "poweredOn";
    vm.Connection = "connected";
    if (host) {
      vm.Cluster = host->Cluster;
      vm.Host = host->Name;
    }
    vm.Folder = fmt::format("Datacenter/vm/Team-{}", v % 40);
    // The number after the slash runs from 0 to 3, matching the four pools made for each cluster.
    vm.ResourcePool = inCluster ? fmt::format("cluster-{:04}/pool-{}", c, v % 4) : "";
    std::string ds =
        inCluster ? fmt::format("ds-{:04}-{}", c, v % kDatastoresPerCluster) : fmt::format("local-{:05}", h);
    vm.Datastore = ds;
    vm.VMXPath = fmt::format("[{}] {}/{}.vmx", ds, vm.Name, vm.Name);
    vm.Annotation = v % 5 == 0 ? "Owner: platform team. Do not power off without a change ticket." : "";
    const char* guest = kGuests[v % 6];
    vm.GuestID = v % 2 ? "windows2019srvNext_64Guest" : "rhel9_64Guest";
    vm.ConfiguredOS = guest;
    vm.GuestOS = vm.PowerState == "poweredOn" ? guest : "";
    vm.GuestHostname = vm.PowerState == "poweredOn" ? vm.Name + ".bench.example" : "";
    // The index is written in base 256: VM 70,000 gets 10.11.17.112. Starting the second octet at
    // 10 keeps clear of the hosts' 10.1 and 10.2 addresses.
    vm.PrimaryIP = vm.PowerState == "poweredOn"
                       ? fmt::format("10.{}.{}.{}", 10 + v / 65536, v / 256 % 256, v % 256)
                       : "";
    vm.Firmware = v % 2 ? "efi" : "bios";
    vm.HWVersion = fmt::format("vmx-{}", 13 + v % 9);
    vm.CBTEnabled = v % 3 == 0;
    if (vm.PowerState == "poweredOn") vm.BootTime = collected.add(-rng.range(1, 400) * 24 * base::kHour);
    vm.ConfigChanged = collected.add(-rng.range(1, 800) * 24 * base::kHour);
    vm.VCPU = int64_t(1) << (v % 4);
    vm.CoresPerSocket = v % 2 ? vm.VCPU : 1;
    vm.CPULimitMHz = v % 50 == 0 ? 4000 : -1;
    vm.CPUShares = "normal";
    vm.CPUUsageMHz = vm.PowerState == "poweredOn" ? rng.range(10, 4000) : 0;
    vm.MemoryMB = 2048 << (v % 4);
    vm.MemLimitMB = v % 60 == 0 ? 4096 : -1;
    vm.MemShares = "normal";
    vm.ActiveMemMB = vm.MemoryMB / 4;
    vm.BalloonedMB = v % 97 == 0 ? 512 : 0;
    vm.SwappedMB = v % 389 == 0 ? 256 : 0;
    // Disk sizes cycle with periods 5 and 7. VM 4 gets 120 and 300 GiB and has 2 GiB of memory, so
    // 422 GiB are provisioned below and half of that, 211 GiB, is used.
    int64_t disk1 = (40 + v % 5 * 20) * kGiB, disk2 = (100 + v % 7 * 50) * kGiB;
    vm.ProvisionedBytes = disk1 + disk2 + vm.MemoryMB * 1048576;
    vm.UsedBytes = vm.ProvisionedBytes / 2;
    vm.Tools =
        Tools{"toolsOk", kToolsStatus[v % 6],
              vm.PowerState == "poweredOn" ? "guestToolsRunning" : "guestToolsNotRunning", "12352", "manual"};
    vm.Disks = {
        Disk{"Hard disk 1", disk1, v % 2 == 0, "", ds, fmt::format("[{}] {}/{}.vmdk", ds, vm.Name, vm.Name),
             "SCSI 0:0", "PVSCSI", "persistent", "sharingNone"},
        Disk{"Hard disk 2", disk2, true, "", ds, fmt::format("[{}] {}/{}_1.vmdk", ds, vm.Name, vm.Name),
             "SCSI 0:1", "PVSCSI", v % 40 == 0 ? "independent_persistent" : "persistent", "sharingNone"}};
    // The port group has to be one of those created above. As v % 20 fixes v % 10, VM 13 lands on
    // dvpg-13-3, and 20 of the 200 groups carry VMs.
    vm.NICs = {NIC{"Network adapter 1",
                   v % 30 == 0 ? "E1000e" : "VMXNET3",
                   fmt::format("dvpg-{:02}-{}", v % 20, v % 10),
                   fmt::format("00:50:56:{:02x}:{:02x}:{:02x}", v / 65536 % 256, v / 256 % 256, v % 256),
                   vm.PowerState == "poweredOn",
                   true,
                   {}}};
    if (!vm.PrimaryIP.empty()) vm.NICs[0].IPs = {vm.PrimaryIP, "fe80::250:56ff:fe00:1"};
    // Braced lists are evaluated left to right, so the two draws come in a fixed order. The same
    // holds for the snapshot's age and size below; as function arguments their order would be
    // unspecified.
    if (vm.PowerState == "poweredOn")
      vm.Partitions = {Partition{v % 2 ? "C:\\" : "/", disk1, disk1 * rng.range(2, 80) / 100},
                       Partition{v % 2 ? "D:\\" : "/data", disk2, disk2 * rng.range(2, 80) / 100}};
    if (v % 4 == 0)
      vm.Snapshots = {Snapshot{"before-patch", "Taken before monthly patching",
                               collected.add(-rng.range(1, 60) * 24 * base::kHour), rng.range(1, 50) * kGiB,
                               false, vm.PowerState, v % 8 == 0, "", std::nullopt}};
    vm.Media = {MediaDevice{"CD/DVD drive 1", "CD/DVD", v % 25 == 0 ? "ISO" : "Client device",
                            v % 25 == 0 ? "[iso] images/rhel-9.4.iso" : "", v % 25 == 0}};

    if (size.files) {
      // This draw happens only with the file listing, so from the second VM on the random values
      // differ between estates made with and without files.
      base::Time mod = collected.add(-rng.range(1, 100) * 24 * base::kHour);
      // Paths here are relative to the datastore, without the bracketed prefix that the disk
      // records carry. One modification time serves all files of a VM.
      auto file = [&](std::string path, const char* type, int64_t bytes, const char* orphan = "") {
        inv.Files.push_back(DatastoreFile{"", ds, std::move(path), type, bytes, mod, orphan});
      };
      file(vm.Name + "/" + vm.Name + ".vmx", "VM configuration", 3500);
      file(vm.Name + "/" + vm.Name + ".nvram", "NVRAM", 270'000);
      file(vm.Name + "/" + vm.Name + ".vmdk", "Virtual disk", disk1 / 2);
      file(vm.Name + "/" + vm.Name + "_1.vmdk", "Virtual disk", disk2 / 2);
      file(vm.Name + "/vmware.log", "Log", 900'000);
      if (vm.PowerState == "poweredOn")
        file(vm.Name + "/" + vm.Name + ".vswp", "Swap file", vm.MemoryMB * 1048576);
      // This disk is in no VM's disk list, which is what makes it an orphan; the text is the
      // reason recorded with it.
      if (v % 50 == 0)
        file(vm.Name + "/" + vm.Name + "_old.vmdk", "Virtual disk", 20 * kGiB, "Not attached to any VM");
    }
    inv.VMs.push_back(std::move(vm));
  }
  if (size.files) {
    // Marked after the last file is added, and only when a listing was asked for.
    inv.Files.markFilled();
    inv.FilesUnlisted = {UnlistedDatastore{"", "ds-0000-7", "Permission denied."}};
  }
  return inv;
}

}  // namespace km::bench

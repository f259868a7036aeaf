// An imported scan file may hold any numbers and texts. A report built from
// extreme values must still build, serialise and give every row's detail
// without undefined behaviour (run under the sanitizers).
#include <gtest/gtest.h>

#include <climits>

#include "report/build.hpp"
#include "report/overview.hpp"

namespace km::report {
namespace {

using namespace inventory;

// Builds an inventory whose numeric fields hold n, or a value derived from it, and whose times are
// t. Names such as "h", "c", "d" and "p" stay short and matching, so that records still join up
// and the extreme values reach the code that combines them.
Inventory hostile(int64_t n, const base::Time& t) {
  // Invalid UTF-8 bytes, markup characters, a Unicode line separator and a long tail, to strain
  // escaping, text storage and the cutting of long names.
  const std::string s = "\xff\xfe<&>\u2028" + std::string(300, 'x');
  Inventory inv;
  inv.Source.Server = s;
  inv.Source.CollectedAt = t;
  inv.Source.Duration = n;
  Cluster c;
  c.Name = "c";
  c.MoRef = "m";
  c.Hosts = c.EffectiveHosts = c.TotalCPUMHz = c.TotalMemBytes = c.CPUCores = n;
  c.DRSEnabled = c.HAEnabled = true;
  // Two clusters with the same name and MoRef, so lookups by either meet a duplicate.
  inv.Clusters = {c, c};
  Host h;
  h.Name = "h";
  h.Cluster = "c";
  h.ClusterMoRef = "m";
  h.CPUSockets = h.CPUCores = h.CPUThreads = h.CPUMHz = h.MemoryBytes = h.CPUUsageMHz = h.MemUsageMB = n;
  h.VMCount = n;
  // Twenty nines exceed even an unsigned 64-bit integer, so parsing the version as a number must
  // cope with overflow.
  h.Version = "99999999999999999999.9.9";
  h.BootTime = h.BIOSDate = t;
  h.ConnectionState = s;
  h.NICs = {HostNIC{"n", "d", "m", n, true, s}};
  h.HBAs = {HBA{"a", s, s, s, s, s}};
  h.VMKernels = {VMKernel{"k", s, s, s, s, n, {s}}};
  h.VSwitches = {VSwitch{"v", n, n, {s}, true, true, true}};
  // Two groups share a name and a switch but differ in their number. Negating INT64_MIN would
  // overflow and -0 equals 0, so both cases use 1.
  h.PortGroups = {PortGroup{"p", "v", n, {s}}, PortGroup{"p", "v", n == INT64_MIN || n == 0 ? 1 : -n, {}}};
  h.Multipaths = {Multipath{"d", s, s, n, n, n}};
  // A second host of the same name with no cluster at all.
  Host standalone = h;
  standalone.Cluster.clear();
  standalone.ClusterMoRef.clear();
  inv.Hosts = {h, standalone};
  VM vm;
  vm.Name = s;
  vm.Host = "h";
  vm.Cluster = "c";
  vm.PowerState = "poweredOn";
  vm.Datastore = "d";
  vm.ResourcePool = "c/p";
  vm.HWVersion = "vmx-99999999999999999999";
  vm.BootTime = vm.ConfigChanged = t;
  vm.VCPU = vm.CoresPerSocket = vm.CPUReservationMHz = vm.CPULimitMHz = vm.CPUUsageMHz = n;
  vm.MemoryMB = vm.MemReservationMB = vm.MemLimitMB = vm.ActiveMemMB = vm.BalloonedMB = vm.SwappedMB = n;
  vm.ProvisionedBytes = vm.UsedBytes = n;
  vm.Tools.VersionStatus = "guestToolsNeedUpgrade";
  vm.Disks = {Disk{"d", n, true, s, "d", s, s, s, "independent", s},
              Disk{"e", n, false, "", "d2", "", "", "", "", ""}};
  vm.NICs = {NIC{"n", "E1000", "p", s, true, true, {"1.2.3.4", s}}};
  // The second entry pairs n with its opposite sign; INT64_MIN has no positive counterpart, so
  // INT64_MAX stands in.
  vm.Partitions = {Partition{"/", n, n}, Partition{"/x", n, n == INT64_MIN ? INT64_MAX : -n}};
  vm.Snapshots = {Snapshot{s, s, t, n, true, "poweredOn", true, "", std::nullopt}};
  vm.Media = {MediaDevice{"m", "CD/DVD", "ISO", s, true}};
  VM tmpl = vm;
  tmpl.Template = true;
  VM off = vm;
  off.PowerState = "";
  inv.VMs = {vm, tmpl, off};
  inv.ResourcePools = {ResourcePool{"", "p", "c/p", "c", s, s, n, n, true, n, n, true, n}};
  Datastore ds;
  ds.Name = "d";
  ds.CapacityBytes = ds.FreeBytes = ds.UncommittedBytes = n;
  // A repeated host and one that isn't in the inventory.
  ds.Hosts = {"h", "h", "nobody"};
  ds.VMCount = n;
  Datastore ds2 = ds;
  ds2.Name = "d2";
  // With capacity 1, a negative n makes the free space as large as the capacity or far larger, and
  // a positive n makes it negative.
  ds2.FreeBytes = n == INT64_MIN ? INT64_MAX : -n;
  ds2.CapacityBytes = 1;
  inv.Datastores = {ds, ds2};
  inv.DVSwitches = {DVSwitch{"", "sw", s, s, n, n, n, true, n, n}};
  inv.DVPortGroups = {DVPortGroup{"", "p", "sw", s, n, s, s}};
  inv.Licenses = {License{"", s, s, s, n, n, s, t}};
  inv.Files = {DatastoreFile{"", "d", s, "Snapshot delta", n, t, s},
               DatastoreFile{"", "d", "b", "Log", n, t, ""}};
  inv.FilesUnlisted = {UnlistedDatastore{"", s, s}};
  // Files are marked as not collected although the inventory also lists some.
  inv.NotCollected = {"files"};
  inv.NotCollectedReasons = {{"files", s}};
  return inv;
}

TEST(Hostile, ExtremeValuesBuildSerialiseAndDetail) {
  const base::Time times[] = {base::Time(), base::Time::unix(INT64_MAX / 4), base::Time::unix(-INT64_MAX / 4),
                              base::Time::unix(1'700'000'000)};
  // The divided values fit on their own but overflow once a few are summed or one is scaled by
  // 1024.
  const int64_t numbers[] = {0, -1, 1, INT64_MAX, INT64_MIN, INT64_MAX / 3, INT64_MIN / 7};
  for (const auto& t : times) {
    for (int64_t n : numbers) {
      // The report time takes the same extremes as the data. Between the far past and far future
      // lie about INT64_MAX / 2 seconds, which no 64-bit count of nanoseconds can hold.
      for (const auto& now : times) {
        Report r = Build(hostile(n, t), now);
        ASSERT_EQ(r.viewCount(), 30u);
        std::string out;
        base::JsonWriter w(out);
        for (size_t k = 0; k < r.viewCount(); ++k) {
          const View& v = r.viewAt(k);
          // Values are written one after another to the same writer, so out isn't one JSON
          // document; what matters is that each write completes.
          writeJSON(w, v);
          for (size_t i = 0; i < v.Rows.size(); ++i) {
            // One cell per column, never an empty text, and a detail for every row.
            const Row& row = v.Rows[i];
            ASSERT_EQ(row.Cells.size(), v.Columns.size()) << v.ID;
            for (const Cell& c : row.Cells) EXPECT_FALSE(c.text().empty()) << v.ID << " row " << i;
            auto d = r.RowDetail(v.ID, static_cast<int64_t>(i));
            // Stops the test before the dereferences below, which need a detail to be present.
            ASSERT_TRUE(d);
            EXPECT_FALSE(d->empty()) << v.ID << " row " << i;
            writeJSON(w, *d);
          }
        }
        if (r.Overview) writeJSON(w, *r.Overview);
        w.finish();
        EXPECT_FALSE(out.empty());
      }
    }
  }
}

}  // namespace
}  // namespace km::report

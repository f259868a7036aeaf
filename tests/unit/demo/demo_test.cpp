/*
 * Pins the demo inventory to exact values, so that a change to its data has to be made here as
 * well. Each test builds an inventory from a fixed time and looks up machines, hosts and storage
 * paths by name. The first tests cover totals, repeatability and encoding, the next ones the
 * details of single hosts and machines. The last two deal with dates, where exact days and
 * calendar steps give different results.
 */
#include "demo/demo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"

namespace km::demo {
namespace {

namespace inv = km::inventory;
using base::Time;

constexpr int64_t kGiB = int64_t{1} << 30;

// 2024-11-20T09:30:00Z, away from any daylight-saving change.
const Time kNow = Time::unix(1732095000);

// The result refers into the inventory passed in, so callers keep that inventory in a named
// variable for as long as they use the machine.
const inv::VM& vm(const inv::Inventory& in, std::string_view name) {
  auto it = std::find_if(in.VMs.begin(), in.VMs.end(), [&](const inv::VM& v) { return v.Name == name; });
  EXPECT_NE(it, in.VMs.end()) << name;
  return *it;
}

const inv::Host& host(const inv::Inventory& in, std::string_view shortName) {
  // The inventory holds full names, so the short name is joined with kDomain before the search.
  std::string name = std::string(shortName) + kDomain;
  auto it =
      std::find_if(in.Hosts.begin(), in.Hosts.end(), [&](const inv::Host& h) { return h.Name == name; });
  EXPECT_NE(it, in.Hosts.end()) << name;
  return *it;
}

// Gives the host's first entry for the datastore, and like the lookups above it refers into its
// argument.
const inv::Multipath& path(const inv::Host& h, std::string_view ds) {
  auto it = std::find_if(h.Multipaths.begin(), h.Multipaths.end(),
                         [&](const inv::Multipath& m) { return m.Datastore == ds; });
  EXPECT_NE(it, h.Multipaths.end()) << ds;
  return *it;
}

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has read; tzset makes it read TZ again.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ is not the same as an empty one, which the optional keeps apart.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Demo, Counts) {
  inv::Inventory in = Inventory(kNow);
  EXPECT_EQ(in.SchemaVersion, 1);
  EXPECT_EQ(in.Source.Kind, "demo");
  EXPECT_EQ(in.Clusters.size(), 3u);
  EXPECT_EQ(in.Hosts.size(), 18u);
  ASSERT_EQ(in.VMs.size(), 46u);
  // One fewer than the machines above: the template is in the inventory but not among the
  // definitions.
  EXPECT_EQ(vmDefs().size(), 45u);

  std::set<std::string> off;
  int templates = 0;
  for (const inv::VM& v : in.VMs) {
    templates += v.Template;
    // The template is not powered on either, so its name is expected in this set too.
    if (v.PowerState != "poweredOn") off.insert(v.Name);
  }
  EXPECT_EQ(templates, 1);
  EXPECT_EQ(off, (std::set<std::string>{"old-crm-01", "vdi-gold", "build-agent-07", "tpl-ubuntu-24.04"}));

  ASSERT_EQ(in.ResourcePools.size(), 4u);
  std::vector<int64_t> poolVMs;
  for (auto& p : in.ResourcePools) poolVMs.push_back(p.VMs);
  // These add up to 45, so the template counts in no pool, while the datastore counts below add up
  // to 46 and include it.
  EXPECT_EQ(poolVMs, (std::vector<int64_t>{0, 20, 9, 16}));

  ASSERT_EQ(in.Datastores.size(), 5u);
  std::vector<int64_t> dsVMs;
  for (auto& d : in.Datastores) dsVMs.push_back(d.VMCount);
  EXPECT_EQ(dsVMs, (std::vector<int64_t>{20, 6, 3, 17, 0}));
  // The 12 and 6 hosts make up the 18 hosts of the inventory, and the last datastore is seen by
  // all 18.
  EXPECT_EQ(in.Datastores[0].Hosts.size(), 12u);
  EXPECT_EQ(in.Datastores[3].Hosts.size(), 6u);
  EXPECT_EQ(in.Datastores[4].Hosts.size(), 18u);
  EXPECT_EQ(in.Datastores[4].Hosts.front(), "esx01" + std::string(kDomain));

  EXPECT_EQ(in.DVSwitches.size(), 2u);
  EXPECT_EQ(in.DVPortGroups.size(), 7u);
  EXPECT_EQ(in.Licenses.size(), 3u);

  ASSERT_EQ(in.Files.size(), 118u);
  int orphans = 0, configs = 0, disks = 0, deltas = 0;
  for (const inv::DatastoreFile& f : in.Files) {
    // A bool adds 0 or 1, so each line counts the files that meet its condition.
    orphans += !f.Orphan.empty();
    configs += f.Type == "VM configuration";
    disks += f.Type == "Virtual disk";
    deltas += f.Type == "Snapshot delta";
  }
  // The four are matched by what is added below: one configuration file, two disks and one delta.
  EXPECT_EQ(orphans, 4);
  EXPECT_EQ(configs, 46 + 1);  // and one orphaned configuration file
  EXPECT_EQ(disks, 61 + 2);
  EXPECT_EQ(deltas, 5 + 1);
  EXPECT_TRUE(in.Sources.empty());
  EXPECT_TRUE(in.NotCollected.empty());
  EXPECT_TRUE(in.FilesUnlisted.empty());
}

TEST(Demo, DeterministicAndOnTheWholeSecond) {
  // A quarter and three quarters of a second must give the same file, so the fraction is cut off
  // and not rounded.
  std::string a = inv::EncodeScanFile(Inventory(kNow.add(250 * base::kMillisecond)));
  std::string b = inv::EncodeScanFile(Inventory(kNow.add(750 * base::kMillisecond)));
  EXPECT_EQ(a, b);
  inv::Inventory in = Inventory(kNow.add(999999999));
  EXPECT_TRUE(in.Source.CollectedAt.identical(kNow)) << in.Source.CollectedAt.rfc3339();
  EXPECT_EQ(in.Source.Duration, 38 * base::kSecond);
  // One whole second later the bytes must differ, which shows that the time does reach the file.
  EXPECT_NE(a, inv::EncodeScanFile(Inventory(kNow.add(base::kSecond))));
}

TEST(Demo, ScanFileRoundTrip) {
  std::string file = inv::EncodeScanFile(Inventory(kNow));
  auto back = inv::Decode(file);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded bytes covers every field that is written: one that Decode dropped or
  // altered would change the second encoding.
  EXPECT_EQ(inv::EncodeScanFile(*back), file);
}

TEST(Demo, Placement) {
  inv::Inventory in = Inventory(kNow);
  EXPECT_EQ(vm(in, "web-prod-01").Host, "esx01" + std::string(kDomain));
  EXPECT_EQ(vm(in, "web-prod-02").Host, "esx02" + std::string(kDomain));
  EXPECT_EQ(vm(in, "sql-prod-01").Host, "esx03" + std::string(kDomain));
  EXPECT_EQ(vm(in, "sql-prod-01").MoRef, "vm-1009");
  for (const char* name : {"file-01", "file-02", "mail-01"}) {
    const inv::VM& v = vm(in, name);
    EXPECT_EQ(v.Datastore, "ds-prod-nl-01") << name;
    // The machine's own datastore and that of each disk are separate fields, so both are checked.
    for (const inv::Disk& d : v.Disks) EXPECT_EQ(d.Datastore, "ds-prod-nl-01") << name;
  }
  for (const char* name : {"app-erp-01", "app-erp-02"}) EXPECT_EQ(vm(in, name).Datastore, "ds-prod-ssd-02");

  const inv::VM& web = vm(in, "web-prod-01");
  EXPECT_EQ(web.UUID, "42110000-7c1e-4b2a-9f3d-a1b2c3d40000");
  EXPECT_EQ(web.InstanceUUID, "50110000-2b3c-4d5e-8f60-f1e2d3c40000");
  EXPECT_EQ(web.HWVersion, "vmx-21");
  EXPECT_EQ(web.Tools.VersionStatus, "guestToolsUnmanaged");
  EXPECT_EQ(web.NICs.at(0).MAC, "00:50:56:a1:6e:00");
  EXPECT_EQ(web.NICs.at(0).IPs, (std::vector<std::string>{"10.10.110.20", "fe80::250:56ff:fea1:0"}));
  EXPECT_EQ(web.PrimaryIP, "10.10.110.20");
  EXPECT_EQ(web.CPUUsageMHz, 4 * 200);
  // The multiplication comes first, as 15 / 100 in integers would be 0. 16 * 15 * 1024 is 245,760,
  // and a hundredth of it is cut to 2,457.
  EXPECT_EQ(web.ActiveMemMB, 16 * 15 * 1024 / 100);
  // 35 percent of 120 GiB is exactly 42 GiB.
  EXPECT_EQ(web.UsedBytes, 120 * 35 * kGiB / 100);
  EXPECT_EQ(web.ProvisionedBytes, (120 + 16) * kGiB);
  ASSERT_EQ(web.Partitions.size(), 1u);
  EXPECT_EQ(web.Partitions[0].Path, "/");

  const inv::VM& sql = vm(in, "sql-prod-02");
  ASSERT_EQ(sql.Disks.size(), 2u);
  EXPECT_TRUE(sql.Disks[0].Thin);
  EXPECT_FALSE(sql.Disks[1].Thin);
  // The first extra disk has the suffix _1, and its address means bus 1, unit 0: it hangs on a
  // second controller.
  EXPECT_EQ(sql.Disks[1].FileName, "[ds-prod-ssd-01] sql-prod-02/sql-prod-02_1.vmdk");
  EXPECT_EQ(sql.Disks[1].Controller, "SCSI 1:0");
  EXPECT_EQ(sql.Partitions.at(1).Path, "D:\\");
  EXPECT_EQ(sql.Tools.VersionStatus, "guestToolsCurrent");

  // The template must stay the last machine, as it is taken by position here and only then checked
  // by name.
  const inv::VM& tpl = in.VMs.back();
  EXPECT_EQ(tpl.Name, "tpl-ubuntu-24.04");
  EXPECT_TRUE(tpl.Template);
  EXPECT_TRUE(tpl.ConfigChanged.isZero());
  EXPECT_FALSE(tpl.NICs.present());
}

TEST(Demo, HostStories) {
  inv::Inventory in = Inventory(kNow);
  const inv::Host& esx01 = host(in, "esx01");
  EXPECT_EQ(esx01.Serial, "SN100186");
  // The same serial number as esx01 is expected here, so a serial does not identify a host in this
  // data.
  EXPECT_EQ(host(in, "esx07").Serial, "SN100186");
  EXPECT_EQ(esx01.CPUUsageMHz, 84672);
  EXPECT_EQ(esx01.MemUsageMB, 828375);
  EXPECT_EQ(host(in, "esx14").MemUsageMB, 367001);
  EXPECT_EQ(esx01.FullName, "VMware ESXi 8.0.3 build-24022510");
  EXPECT_EQ(path(esx01, "ds-prod-ssd-01").LUN, "naa.600a0980383136e01");
  EXPECT_EQ(esx01.HBAs.at(1).WWN, "21:00:00:24:ff:0a:00:01");
  EXPECT_FALSE(esx01.VSwitches.present());
  EXPECT_FALSE(esx01.VMKernels.at(2).Services.present());

  // This host differs from esx01 in several ways at once: an older build, a 1,000 Mbps network
  // card, an MTU of 1500 and a single active path per datastore.
  const inv::Host& esx07 = host(in, "esx07");
  EXPECT_EQ(esx07.Version, "8.0.1");
  EXPECT_EQ(esx07.Build, "21495797");
  EXPECT_EQ(esx07.Vendor, "HPE");
  EXPECT_EQ(esx07.NICs.at(1).Driver, "ntg3");
  EXPECT_EQ(esx07.NICs.at(1).SpeedMbps, 1000);
  EXPECT_EQ(esx07.VMKernels.at(1).MTU, 1500);
  for (const inv::Multipath& m : esx07.Multipaths) {
    EXPECT_EQ(m.Policy, "VMW_PSP_MRU");
    EXPECT_EQ(m.Active, 1);
  }
  // 2024-11-20 minus 418 calendar days.
  EXPECT_EQ(esx07.BootTime.rfc3339(), "2023-09-29T09:30:00Z");

  // Dead paths are counted for each datastore, so the same host has two on one and none on the
  // other.
  EXPECT_EQ(path(host(in, "esx08"), "ds-prod-ssd-02").Dead, 2);
  EXPECT_EQ(path(host(in, "esx08"), "ds-prod-ssd-01").Dead, 0);

  const inv::Host& esx15 = host(in, "esx15");
  EXPECT_TRUE(esx15.VSwitches.at(0).Promiscuous);
  EXPECT_EQ(esx15.PortGroups.at(1).VLAN, 11);
  EXPECT_FALSE(host(in, "esx16").VSwitches.at(0).Promiscuous);
  // The compared tail is six characters long, the colon and the short host name.
  EXPECT_EQ(esx15.HBAs.at(1).WWN.substr(esx15.HBAs.at(1).WWN.size() - 6), ":esx15");
  EXPECT_FALSE(esx15.Multipaths.present());
  EXPECT_EQ(esx15.VMKernels.at(2).Services, (std::vector<std::string>{"vSAN"}));

  // Checks both directions: esx18 is in maintenance and no other host is.
  for (const inv::Host& h : in.Hosts) EXPECT_EQ(h.InMaintenance, h.Name == "esx18" + std::string(kDomain));
  EXPECT_EQ(host(in, "esx14").Version, "7.0.3");
  EXPECT_EQ(host(in, "esx15").Version, "7.0.3");
}

TEST(Demo, VMStories) {
  inv::Inventory in = Inventory(kNow);
  const inv::VM& f = vm(in, "file-01");
  ASSERT_EQ(f.Snapshots.size(), 1u);
  EXPECT_EQ(f.Snapshots[0].SizeBytes, 1126 * kGiB);
  // Exactly 34 periods of 24 hours, not 34 calendar days. In UTC the two agree; the last test
  // shows where they part.
  EXPECT_TRUE(f.Snapshots[0].Created == kNow.add(-34 * 24 * base::kHour));
  EXPECT_EQ(f.Partitions.at(1).FreeBytes, 310 * kGiB);
  EXPECT_EQ(f.SwappedMB, 1228);

  const inv::VM& erp = vm(in, "app-erp-01");
  ASSERT_EQ(erp.Snapshots.size(), 2u);
  // A snapshot names its parent by text, so the chain depends on the parent keeping that name.
  EXPECT_EQ(erp.Snapshots[1].Parent, "pre-upgrade");
  EXPECT_TRUE(erp.Snapshots[1].Current);
  EXPECT_EQ(erp.Media.size(), 1u);
  EXPECT_TRUE(erp.Media[0].Connected);

  // One of the machines that are not powered on, hence no guest addresses and a zero boot time.
  const inv::VM& crm = vm(in, "old-crm-01");
  EXPECT_EQ(crm.HWVersion, "vmx-11");
  ASSERT_EQ(crm.Media.size(), 2u);
  EXPECT_EQ(crm.Media[1].Kind, "USB");
  EXPECT_EQ(crm.NICs.at(0).Type, "E1000");
  EXPECT_FALSE(crm.NICs.at(0).IPs.present());
  EXPECT_TRUE(crm.BootTime.isZero());

  const inv::VM& sql = vm(in, "sql-prod-01");
  EXPECT_EQ(sql.MemReservationMB, 131072);
  EXPECT_EQ(sql.Partitions.size(), 3u);
  EXPECT_EQ(sql.Partitions.back().Path, "L:\\");

  // Powered off, and yet it keeps its guest host name and a CPU figure above 0. Boot time,
  // partitions and addresses are empty.
  const inv::VM& agent = vm(in, "build-agent-07");
  EXPECT_EQ(agent.PowerState, "poweredOff");
  EXPECT_TRUE(agent.BootTime.isZero());
  EXPECT_FALSE(agent.Partitions.present());
  EXPECT_FALSE(agent.NICs.at(0).IPs.present());
  EXPECT_FALSE(agent.NICs.at(0).Connected);
  EXPECT_EQ(agent.Tools.Status, "toolsNotInstalled");
  EXPECT_EQ(agent.CPULimitMHz, 2000);
  EXPECT_FALSE(agent.GuestHostname.empty());
  EXPECT_GT(agent.CPUUsageMHz, 0);

  EXPECT_EQ(vm(in, "vdi-gold").Annotation, "Golden image \xE2\x80\x94 convert to template?");

  // The snapshot deltas follow the VM's files.
  auto it = std::find_if(in.Files.begin(), in.Files.end(),
                         [](const inv::DatastoreFile& x) { return x.Path == "file-01/file-01-000001.vmdk"; });
  ASSERT_NE(it, in.Files.end());
  EXPECT_EQ(it->Datastore, "ds-prod-nl-01");
  // The delta file has the same size as the snapshot above, so the file list and the snapshot
  // agree.
  EXPECT_EQ(it->SizeBytes, 1126 * kGiB);
  auto disk = std::find_if(in.Files.begin(), in.Files.end(),
                           [](const inv::DatastoreFile& x) { return x.Path == "file-01/file-01_1.vmdk"; });
  ASSERT_NE(disk, in.Files.end());
  // 60 percent of the 4,096 GiB. Multiplying first keeps the whole bytes: 26,388,279,066,624 / 10
  // is cut to 2,638,827,906,662.
  EXPECT_EQ(disk->SizeBytes, 4096 * kGiB * 6 / 10);
}

TEST(Demo, LicencesAndCalendarOffsets) {
  // 2024-12-31T10:00:00Z: six months back is "2024-06-31", which the calendar makes 1 July.
  Time ref = Time::fromCivil(2024, 12, 31, 10, 0, 0, 0, 0);
  inv::Inventory in = Inventory(ref);
  EXPECT_TRUE(in.Licenses[0].Expires.isZero());
  EXPECT_TRUE(in.Licenses[1].Expires.isZero());
  // Sixty days on: 31 in January, 28 in February, and one more.
  EXPECT_EQ(in.Licenses[2].Expires.rfc3339(), "2025-03-01T10:00:00Z");
  std::set<std::string> keys;
  for (auto& l : in.Licenses) {
    EXPECT_TRUE(l.MaskedKey.starts_with("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2-"));
    // A bullet takes three bytes in UTF-8, so five make 15; the dash and five more bytes bring the
    // size to 21.
    EXPECT_EQ(l.MaskedKey.size(), 15u + 1 + 5);
    keys.insert(l.MaskedKey);
  }
  // The set drops duplicates, so 3 means that the masked keys still differ from one another.
  EXPECT_EQ(keys.size(), 3u);
  // These files are found by their distance from the end, so adding a file at the end of the list
  // moves both positions.
  EXPECT_EQ(in.Files[in.Files.size() - 6].Modified.rfc3339(), "2024-07-01T10:00:00Z");
  // Thirty-two months back would be 31 April 2022, which becomes 1 May by the same rule.
  EXPECT_EQ(in.Files[in.Files.size() - 3].Modified.rfc3339(), "2022-05-01T10:00:00Z");
  // Fourteen months back lands in October, which has 31 days, so nothing shifts.
  EXPECT_EQ(in.Hosts[0].BIOSDate.rfc3339(), "2023-10-31T10:00:00Z");

  // A fixed offset is kept on every derived time.
  inv::Inventory east = Inventory(Time::fromCivil(2024, 12, 31, 10, 0, 0, 0, 5 * 3600 + 1800));
  EXPECT_EQ(east.Licenses[2].Expires.rfc3339(), "2025-03-01T10:00:00+05:30");
  // 34 days before 31 December is 27 November, at the same time of day because the offset is
  // fixed.
  EXPECT_EQ(vm(east, "file-01").Snapshots[0].Created.rfc3339(), "2024-11-27T10:00:00+05:30");
}

TEST(Demo, DaysAgoAreExactWhileCalendarOffsetsFollowTheZone) {
  // Must come before the first time is made and last to the end of the test, since the offsets
  // below follow the rules of this zone.
  ScopedTZ tz("Europe/Berlin");
  // Noon on the day summer time began (02:00 became 03:00).
  Time ref = base::localFromCivil(2024, 3, 31, 12, 0, 0);
  // Stops here if the zone's rules did not take effect, as the results below would then mean
  // nothing.
  ASSERT_EQ(ref.offset(), 7200);
  inv::Inventory in = Inventory(ref);
  Time exact = vm(in, "file-01").Snapshots.at(0).Created;  // ago(34)
  Time calendar = host(in, "esx01").BootTime;              // calendar offset (0, 0, -34)
  // Noon at +02:00 is 10:00 UTC. Going back 34 times 24 hours keeps 10:00 UTC, which is 11:00 in
  // winter time; the calendar step keeps noon instead.
  EXPECT_EQ(exact.rfc3339(), "2024-02-26T11:00:00+01:00");
  EXPECT_EQ(calendar.rfc3339(), "2024-02-26T12:00:00+01:00");
  EXPECT_EQ(calendar.sub(exact), base::kHour);
  EXPECT_EQ(in.Source.CollectedAt.rfc3339(), "2024-03-31T12:00:00+02:00");
  // 60 days on crosses no change: still summer time at noon.
  EXPECT_EQ(in.Licenses[2].Expires.rfc3339(), "2024-05-30T12:00:00+02:00");
}

}  // namespace
}  // namespace km::demo

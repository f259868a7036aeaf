/*
 * Checks the exact text that the scan writer produces, then reads it back with Decode to show that
 * nothing is lost on the way. The first tests fix key order, null against empty lists, omitted
 * keys, escapes and time format on small inventories. richInventory then supplies a filled one for
 * the round trip and for the streaming test, where EncodeScanFile is the reference for
 * WriteScanFile. The last test covers the derived values of the records themselves.
 */
#include "inventory/scan_writer.hpp"

#include <gtest/gtest.h>

#include "demo/demo.hpp"
#include "inventory/decode.hpp"

namespace km::inventory {
namespace {

using base::Time;

TEST(ScanWriter, EmptyInventoryWritesEveryKeyInOrderWithNullLists) {
  Inventory inv;
  inv.SchemaVersion = 1;
  // Only the version is set, so this shows the keys that are written regardless of content.
  // Unfilled lists appear as null, an unset time as year 1 in UTC, and a single newline ends the
  // file.
  EXPECT_EQ(
      EncodeScanFile(inv),
      R"({"schemaVersion":1,"source":{"kind":"","server":"","fullName":"","version":"","build":"",)"
      R"("apiVersion":"","apiType":"","instanceId":"","collectedAt":"0001-01-01T00:00:00Z","duration":0},)"
      R"("vms":null,"hosts":null,"clusters":null,"resourcePools":null,"datastores":null,)"
      R"("dvSwitches":null,"dvPortGroups":null,"licenses":null,"files":null})"
      "\n");
}

TEST(ScanWriter, FilledEmptyListsAreArraysAndOmittedListsStayOut) {
  Inventory inv;
  inv.SchemaVersion = 1;
  // markFilled records that a list was collected and found empty, which turns its null into [].
  inv.VMs.markFilled();
  inv.Files.markFilled();
  inv.FilesUnlisted.markFilled();  // omitted when empty, filled or not
  inv.Sources.markFilled();
  inv.NotCollected.markFilled();
  std::string out = EncodeScanFile(inv);
  EXPECT_NE(out.find(R"("vms":[],"hosts":null)"), std::string::npos) << out;
  // files closes the object directly, which shows that none of the optional keys follows it.
  EXPECT_NE(out.find(R"("files":[]})"), std::string::npos) << out;
  EXPECT_EQ(out.find("filesUnlisted"), std::string::npos);
  EXPECT_EQ(out.find("sources"), std::string::npos);
  EXPECT_EQ(out.find("notCollected"), std::string::npos);
}

TEST(ScanWriter, NestedRecordsOmissionsOptionalBoolsAndTimes) {
  Inventory inv;
  inv.SchemaVersion = 1;
  VM vm;
  vm.Name = "web";
  Disk d;
  d.Label = "Hard disk 1";
  d.CapacityBytes = 1 << 30;
  d.Thin = true;
  vm.Disks.push_back(d);
  // absent leaves Memory unset and withMem sets it to false; the first must produce no memory key,
  // the second "memory":false.
  Snapshot absent, withMem;
  absent.Name = "a";
  // 250,000,000 nanoseconds are written as .25, without the trailing zeros, and an offset of 3,600
  // seconds as +01:00.
  absent.Created = Time::fromCivil(2024, 3, 1, 8, 15, 30, 250000000, 3600);
  withMem.Name = "b";
  withMem.Memory = false;
  vm.Snapshots = {absent, withMem};
  // NICs is marked filled and Partitions is not, so the same VM shows both [] and null.
  vm.NICs.markFilled();
  inv.VMs.push_back(vm);
  std::string out = EncodeScanFile(inv);
  EXPECT_NE(out.find(R"("disks":[{"label":"Hard disk 1","capacityBytes":1073741824,"thin":true,)"
                     R"("datastore":"","fileName":"","controller":"","controllerType":"","mode":"",)"
                     R"("sharing":""}],"nics":[],"partitions":null,)"),
            std::string::npos)
      << out;
  // The object closes right after parent, so the unset Memory leaves no key and no null behind.
  EXPECT_NE(out.find(R"({"name":"a","description":"","created":"2024-03-01T08:15:30.25+01:00","sizeBytes":0,)"
                     R"("quiesced":false,"powerState":"","current":false,"parent":""},)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("parent":"","memory":false}])"), std::string::npos) << out;
  // Neither the VM nor any other record has an origin here, and an unset one is left out instead
  // of being written as empty text.
  EXPECT_EQ(out.find("origin"), std::string::npos);
  EXPECT_NE(out.find(R"("tools":{"status":"","versionStatus":"","runningStatus":"","version":"",)"
                     R"("upgradePolicy":""},"disks")"),
            std::string::npos)
      << out;
}

TEST(ScanWriter, EscapesAndInvalidUTF8) {
  Inventory inv;
  inv.SchemaVersion = 1;
  // Holds the characters that need care: <, > and &, the separators U+2028 and U+2029, a quote, a
  // backslash, a control character and a byte that is not valid UTF-8.
  inv.Source.Server = "<b> & \xE2\x80\xA8\xE2\x80\xA9 \"q\" \\ \x01 bad\xff";
  std::string out = EncodeScanFile(inv);
  EXPECT_NE(out.find(R"("server":"\u003cb\u003e \u0026 \u2028\u2029 \"q\" \\ \u0001 bad)"
                     "\xEF\xBF\xBD\""),
            std::string::npos)
      << out;
  // The first newline is also the last byte, so the whole file is one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  auto back = Decode(out);
  ASSERT_TRUE(back) << back.error().message();
  // The escapes are undone by reading, but the invalid byte is not restored: it was replaced by
  // U+FFFD when written and stays that way.
  EXPECT_EQ(back->Source.Server, "<b> & \xE2\x80\xA8\xE2\x80\xA9 \"q\" \\ \x01 bad\xEF\xBF\xBD");
}

TEST(ScanWriter, ReasonsInByteOrder) {
  Inventory inv;
  inv.SchemaVersion = 1;
  inv.NotCollected = {"pools", "dvswitch"};
  // Sorting by bytes puts the capital Z (0x5A) before d (0x64) and p, and the accented letter,
  // which starts with 0xC3, last. The notCollected list is not sorted and keeps its given order.
  inv.NotCollectedReasons = {{"pools", "p"}, {"Zeta", "z"}, {"\xC3\xA9t\xC3\xA9", "e"}, {"dvswitch", "d"}};
  std::string out = EncodeScanFile(inv);
  EXPECT_NE(
      out.find(R"("notCollected":["pools","dvswitch"],"notCollectedReasons":{"Zeta":"z","dvswitch":"d",)"
               R"("pools":"p",")"
               "\xC3\xA9t\xC3\xA9\":\"e\"}}\n"),
      std::string::npos)
      << out;
}

// An inventory that uses every kind of field, for round trips.
Inventory richInventory() {
  Inventory inv;
  inv.SchemaVersion = 1;
  // Values are matched to fields by position, here and in the records below, so a field inserted
  // in the middle of a struct shifts those after it.
  inv.Source = {"live",    "vc.example",
                "admin",   "VMware vCenter Server 8.0.3 build-24022515",
                "8.0.3",   "24022515",
                "8.0.3.0", "VirtualCenter",
                "uuid-1",  Time::unix(1709280930, 5),
                1234567890};
  VM vm;
  vm.Origin = "uuid-1";
  vm.Name = "app-01";
  vm.PowerState = "poweredOn";
  vm.Annotation = "line1\nline2 <tag> & \xE2\x80\xA8";
  // Has 600 nanoseconds and an offset of -18000 seconds, or -05:00, so that losing either one
  // would change the text.
  vm.BootTime = Time::fromCivil(2024, 1, 2, 3, 4, 5, 600, -18000);
  vm.CPULimitMHz = -1;
  vm.VCPU = 4;
  vm.Tools.Status = "toolsOk";
  vm.Disks = {Disk{"Hard disk 1", 42, true, "physicalMode", "ds1", "[ds1] a/a.vmdk", "SCSI 0:0", "PVSCSI",
                   "persistent", "sharingNone"}};
  NIC nic;
  nic.Label = "Network adapter 1";
  nic.IPs = {"10.0.0.1", "fe80::1"};
  vm.NICs = {nic, NIC{}};
  vm.Partitions.markFilled();
  Snapshot s;
  s.Name = "before";
  s.Memory = true;
  vm.Snapshots = {s};
  vm.Media = {MediaDevice{"CD/DVD drive 1", "CD/DVD", "ISO", "[ds1] iso/x.iso", true}};
  // The second VM is left at its defaults, so its lists are written as null next to the filled
  // ones of the first.
  inv.VMs = {vm, VM{}};
  Host h;
  h.Origin = "uuid-1";
  h.Name = "esx1";
  h.ClusterMoRef = "domain-c8";
  // The shift is done in 64 bits, since 1 << 40 does not fit an int.
  h.MemoryBytes = int64_t{1} << 40;
  h.NTPServers = {"pool.ntp.org"};
  h.DNSServers.markFilled();
  h.NICs = {HostNIC{"vmnic0", "ixgben", "00:11", 10000, true, "vSwitch0"}};
  h.HBAs = {HBA{"vmhba0", "Fibre Channel", "m", "d", "online", "20:00"}};
  h.VMKernels = {VMKernel{"vmk0", "Management", "10.0.0.2", "255.255.255.0", "00:50", 1500, {"Management"}}};
  h.VSwitches = {VSwitch{"vSwitch0", 128, 9000, {"vmnic0"}, false, true, false}};
  h.PortGroups = {PortGroup{"VM Network", "vSwitch0", 4095, {}}};
  h.Multipaths = {Multipath{"ds1", "naa.1", "VMW_PSP_RR", 4, 2, 1}};
  inv.Hosts = {h};
  inv.Clusters = {
      Cluster{"", "Prod", "domain-c8", true, true, true, "fullyAutomated", "", 3, 3, 1000, 2000, 24}};
  inv.ResourcePools = {
      ResourcePool{"", "Pool", "Prod/Pool", "Prod", "normal", "custom (4000)", 0, -1, true, 0, -1, false, 2}};
  Datastore ds;
  ds.Name = "ds1";
  ds.CapacityBytes = 100;
  ds.Hosts = {"esx1"};
  inv.Datastores = {ds};
  inv.DVSwitches = {DVSwitch{"", "dvs", "8.0.0", "VMware", 3, 9000, 2, true, 4, 512}};
  inv.DVPortGroups = {
      DVPortGroup{"", "pg", "dvs", "100-200", 8, "Static", "Route based on originating virtual port"}};
  inv.Licenses = {License{"", "vSphere", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2-ABCDE",
                          "esx.enterprisePlus", 8, 0, "cpuPackage", Time()}};
  inv.Files = {DatastoreFile{"", "ds1", "old/old.vmdk", "Virtual disk", 5, Time::unix(1700000000),
                             "Not attached to any VM"}};
  inv.FilesUnlisted = {UnlistedDatastore{"", "ds2", "The datastore is not accessible."}};
  // The VM and the host name uuid-1 as their origin, so a source with that key must be listed, or
  // Decode would refuse the file with errBadSources.
  inv.Sources = {inv.Source};
  inv.NotCollected = {"licenses"};
  inv.NotCollectedReasons = {{"licenses", "No permission."}};
  return inv;
}

TEST(ScanWriter, RoundTripIsByteIdentical) {
  Inventory inv = richInventory();
  std::string out = EncodeScanFile(inv);
  auto back = Decode(out);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing text covers all written fields at once. It cannot show a field that both passes
  // leave out, hence the direct checks on the records that follow.
  EXPECT_EQ(EncodeScanFile(*back), out);
  EXPECT_TRUE(back->VMs[0].Partitions.present());
  EXPECT_TRUE(back->VMs[0].Partitions.empty());
  EXPECT_FALSE(back->VMs[1].Disks.present());
  EXPECT_EQ(back->VMs[0].BootTime.offset(), -18000);
  EXPECT_EQ(back->VMs[0].NICs[0].IPs.size(), 2u);
  EXPECT_EQ(back->VMs[0].Snapshots[0].Memory, std::optional<bool>(true));
  EXPECT_EQ(back->Source.Duration, 1234567890);
}

// The demo estate with its datastore files repeated under new names, past
// the length of list the reader reads in blocks.
TEST(ScanWriter, GrownDemoEstateRoundTripIsByteIdentical) {
  Inventory inv = demo::Inventory(Time::unix(1732095000));
  // Taken before the list grows, so that i % demoFiles keeps picking original files and a path
  // never gets two suffixes. It must not be zero, as it is the divisor.
  const size_t demoFiles = inv.Files.size();
  for (size_t i = 0; inv.Files.size() < 140'000; ++i) {
    // Works on a copy, because push_back may move the list's storage and leave a reference into it
    // dangling.
    DatastoreFile f = inv.Files[i % demoFiles];
    f.Path += "-" + std::to_string(i);
    inv.Files.push_back(std::move(f));
  }
  std::string out = EncodeScanFile(inv);
  auto back = Decode(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Files.size(), inv.Files.size());
  // A plain true or false check, so that a mismatch does not print both very long texts.
  EXPECT_TRUE(EncodeScanFile(*back) == out);
}

TEST(ScanWriter, StreamsThroughFlushFunction) {
  Inventory inv = richInventory();
  std::string flushed;
  int calls = 0;
  {
    // The inner block ends the writer's life before the text is compared. The small size of 64
    // forces the output into several chunks.
    base::JsonWriter w(
        [&](std::string_view chunk) {
          // The chunk is a view, so its bytes are copied before the function returns.
          flushed.append(chunk);
          ++calls;
        },
        64);
    WriteScanFile(inv, w);
  }
  EXPECT_EQ(flushed, EncodeScanFile(inv));
  // More than one call proves that the text was passed on in parts and not gathered whole first.
  EXPECT_GT(calls, 1);
}

TEST(Records, DerivedValuesAndOriginKey) {
  Datastore ds;
  ds.CapacityBytes = 1000;
  ds.FreeBytes = 300;
  ds.UncommittedBytes = 500;
  // Used space plus what may still be claimed: 1000 - 300 + 500 = 1200.
  EXPECT_EQ(ds.ProvisionedBytes(), 1200);
  Host h;
  h.CPUCores = 16;
  h.CPUMHz = 2600;
  // Cores times the speed of one core: 16 * 2600 = 41600.
  EXPECT_EQ(h.TotalCPUMHz(), 41600);
  VM vm;
  vm.PowerState = "poweredOn";
  EXPECT_TRUE(vm.PoweredOn());
  vm.PowerState = "PoweredOn";
  // The state is compared exactly, unlike JSON keys, which match in any letter case.
  EXPECT_FALSE(vm.PoweredOn());
  Source s;
  s.Server = "vc1";
  EXPECT_EQ(s.OriginKey(), "vc1");
  s.InstanceID = "id";
  // Server is only the fallback: once InstanceID is set it becomes the key, though Server is still
  // there.
  EXPECT_EQ(s.OriginKey(), "id");
}

}  // namespace
}  // namespace km::inventory

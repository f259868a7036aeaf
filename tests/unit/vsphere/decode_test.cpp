// Turning recorded vSphere answers into inventory records: VM devices,
// backings and snapshots, host networking and storage, and the smaller
// sections.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vsphere/collect.hpp"
#include "vsphere/session.hpp"
#include "vsphere/xml.hpp"

namespace km::vsphere {
namespace {

// Loads one recorded answer from the fixtures folder. The pugi nodes handed out are only handles
// into doc, so the Fixture has to outlive every node or decoded object taken from it.
struct Fixture {
  pugi::xml_document doc;
  explicit Fixture(const std::string& name) {
    auto path = std::filesystem::path(KM_TEST_DIR) / "fixtures" / name;
    auto r = doc.load_file(path.c_str());
    // A constructor cannot use the ASSERT macros, which return from the function. A fixture that
    // fails to load is therefore reported here while the test goes on with an empty document.
    EXPECT_TRUE(r) << path << ": " << r.description();
  }
  pugi::xml_node root() const { return doc.document_element(); }
  // With a section name, the returnval child carrying that name attribute is decoded, which lets
  // one file such as infra.xml hold several answers. Without one, the document element is itself
  // the answer. The null second argument means that no paging token is wanted.
  std::vector<ObjectContent> objects(const char* section = nullptr) const {
    pugi::xml_node rv = root();
    if (section) rv = root().find_child_by_attribute("returnval", "name", section);
    return decodeObjects(rv, nullptr);
  }
};

// Supplies the lookup tables that the decoders read, as if the inventory tree, datastores, port
// groups and pools had been collected before. The links run from child to parent: group-linux,
// group-prod, group-v3, datacenter-2, group-d1. Tests add to the returned copy whatever else they
// need.
Collector baseCollector() {
  Collector c;
  c.entities["group-linux"] = {"Linux", "Folder", MoRef{"Folder", "group-prod"}};
  c.entities["group-prod"] = {"Prod", "Folder", MoRef{"Folder", "group-v3"}};
  c.entities["group-v3"] = {"vm", "Folder", MoRef{"Datacenter", "datacenter-2"}};
  c.entities["datacenter-2"] = {"DC1", "Datacenter", MoRef{"Folder", "group-d1"}};
  // The root folder has no parent, which ends the walk up the tree.
  c.entities["group-d1"] = {"Datacenters", "Folder", std::nullopt};
  c.entities["host-21"] = {"esx01.lab", "HostSystem", MoRef{"ClusterComputeResource", "domain-c7"}};
  c.entities["host-22"] = {"esx00.lab", "HostSystem", MoRef{"ClusterComputeResource", "domain-c7"}};
  c.entities["domain-c7"] = {"C1", "ClusterComputeResource", MoRef{"Folder", "group-h4"}};
  c.entities["group-h4"] = {"host", "Folder", MoRef{"Datacenter", "datacenter-2"}};
  // Only host-21 gets its cluster entries by hand here. The Entities test shows addEntities
  // deriving the same entries from the parent links alone.
  c.clusters["host-21"] = "C1";
  c.clusterRefs["host-21"] = "domain-c7";
  c.dsNames["datastore-11"] = "ds1";
  c.dvpgName["dvportgroup-77"] = "pg-web";
  c.pools["resgroup-9"] = "C1/Prod";
  return c;
}

TEST(VMDecode, PlacementAllocationAndGuest) {
  Fixture f("vm.xml");
  Collector c = baseCollector();
  auto objs = f.objects();
  ASSERT_EQ(objs.size(), 2u);
  inventory::VM v = c.vm(objs[0]);
  EXPECT_EQ(v.Name, "web01");
  EXPECT_EQ(v.MoRef, "vm-1");
  // Walking up from group-linux gives Linux, Prod, vm, DC1 and Datacenters. The path keeps
  // DC1/Prod/Linux: the datacenter's own "vm" folder and the root folder are left out.
  EXPECT_EQ(v.Folder, "DC1/Prod/Linux");
  EXPECT_EQ(v.Host, "esx01.lab");
  EXPECT_EQ(v.Cluster, "C1");
  EXPECT_EQ(v.ResourcePool, "C1/Prod");
  EXPECT_EQ(v.Datastore, "ds1");
  EXPECT_EQ(v.HWVersion, "vmx-19");
  // The fraction of a second must survive decoding: a quarter second is 250000000 ns. The next
  // check pins the offset to zero, so that the time is held as UTC.
  EXPECT_EQ(v.ConfigChanged, base::Time::fromCivil(2024, 3, 1, 8, 15, 30, 250000000));
  EXPECT_EQ(v.ConfigChanged.offset(), 0);
  EXPECT_EQ(v.VCPU, 4);
  EXPECT_EQ(v.CoresPerSocket, 2);
  EXPECT_EQ(v.CPUShares, "custom (3000)");
  EXPECT_EQ(v.CPUReservationMHz, 500);
  EXPECT_EQ(v.CPULimitMHz, -1);
  EXPECT_EQ(v.MemShares, "normal");
  EXPECT_EQ(v.MemLimitMB, 4096);
  EXPECT_EQ(v.ProvisionedBytes, 1000);
  EXPECT_EQ(v.UsedBytes, 700);
  ASSERT_EQ(v.Partitions.size(), 1u);
  EXPECT_EQ(v.Partitions[0].FreeBytes, 250);
}

TEST(VMDecode, DisksControllersAndBackings) {
  Fixture f("vm.xml");
  Collector c = baseCollector();
  inventory::VM v = c.vm(f.objects()[0]);
  ASSERT_EQ(v.Disks.size(), 3u);
  const auto& d0 = v.Disks[0];
  EXPECT_EQ(d0.Controller, "SCSI 1:3");
  EXPECT_EQ(d0.ControllerType, "PVSCSI");
  EXPECT_TRUE(d0.Thin);
  EXPECT_EQ(d0.Mode, "persistent");
  EXPECT_EQ(d0.Sharing, "sharingNone");
  EXPECT_EQ(d0.Datastore, "ds1");
  // This is 40 GiB, 40 * 1024^3, which does not fit in 32 bits, so the capacity has to stay 64-bit
  // all the way through.
  EXPECT_EQ(d0.CapacityBytes, 42949672960);
  const auto& rdm = v.Disks[1];
  EXPECT_EQ(rdm.RDM, "physicalMode");
  EXPECT_FALSE(rdm.Thin);
  EXPECT_EQ(rdm.Controller, "SCSI 1:4");
  EXPECT_EQ(rdm.Datastore, "san2");  // from the path: the backing names no datastore
  EXPECT_EQ(rdm.Sharing, "sharingMultiWriter");
  const auto& nvme = v.Disks[2];
  EXPECT_EQ(nvme.Controller, "NVMe 0");
  EXPECT_EQ(nvme.ControllerType, "NVMe");
  EXPECT_TRUE(nvme.Thin);
  // RDM holds a compatibility mode only for raw device mappings; for an ordinary disk it stays
  // empty, which is how the two are told apart.
  EXPECT_EQ(nvme.RDM, "");
}

TEST(VMDecode, MediaAndNICs) {
  Fixture f("vm.xml");
  Collector c = baseCollector();
  inventory::VM v = c.vm(f.objects()[0]);
  ASSERT_EQ(v.Media.size(), 3u);
  EXPECT_EQ(v.Media[0].Type, "ISO");
  EXPECT_EQ(v.Media[0].Backing, "[iso] file.iso");
  EXPECT_TRUE(v.Media[0].Connected);
  EXPECT_EQ(v.Media[1].Type, "Client device");
  EXPECT_EQ(v.Media[1].Backing, "Remote device");
  EXPECT_EQ(v.Media[1].Kind, "CD/DVD");
  EXPECT_EQ(v.Media[2].Kind, "USB");
  EXPECT_EQ(v.Media[2].Type, "Passthrough");
  EXPECT_EQ(v.Media[2].Backing, "path:1/0/1");
  EXPECT_TRUE(v.Media[2].Connected);

  ASSERT_EQ(v.NICs.size(), 4u);
  EXPECT_EQ(v.NICs[0].Type, "VMXNET3");
  EXPECT_EQ(v.NICs[0].Network, "pg-web");
  EXPECT_EQ(v.NICs[0].MAC, "00:50:56:AB:CD:EF");
  // The second address is the link-local one formed from the MAC above: 00:50:56 becomes 0250:56,
  // ff:fe goes into the middle, and ab:cd:ef ends it. Both addresses have to land on this adapter
  // and, as checked below, not on the second one.
  EXPECT_EQ(v.NICs[0].IPs, (std::vector<std::string>{"10.0.0.5", "fe80::250:56ff:feab:cdef"}));
  EXPECT_TRUE(v.NICs[0].StartConnected);
  EXPECT_EQ(v.NICs[1].Type, "E1000");
  EXPECT_EQ(v.NICs[1].Network, "VM Network");
  EXPECT_FALSE(v.NICs[1].Connected);
  EXPECT_TRUE(v.NICs[1].IPs.empty());
  EXPECT_EQ(v.NICs[2].Network, "dvportgroup-10");  // port group not collected: its key
  EXPECT_EQ(v.NICs[3].Type, "E1000E");
  EXPECT_EQ(v.NICs[3].Network, "nsx-seg-1");
}

// Sizes are not a property of a snapshot; they are summed from the files that the layout assigns
// to it. The first VM has a chain of two, A and then B, with B the current one.
TEST(VMDecode, SnapshotSizesFromTheFileLayout) {
  Fixture f("vm.xml");
  Collector c = baseCollector();
  inventory::VM v = c.vm(f.objects()[0]);
  ASSERT_EQ(v.Snapshots.size(), 2u);
  const auto& a = v.Snapshots[0];
  const auto& b = v.Snapshots[1];
  EXPECT_EQ(a.Name, "A");
  EXPECT_EQ(a.Parent, "");
  EXPECT_FALSE(a.Current);
  EXPECT_TRUE(a.Quiesced);
  EXPECT_EQ(a.PowerState, "poweredOff");
  EXPECT_EQ(a.Created, base::Time::fromCivil(2024, 3, 1, 7, 0, 0));
  // The sum is 2150. The delta counted for A is the one that was written after A was taken and
  // closed when B was taken, so each delta belongs to the snapshot it follows.
  EXPECT_EQ(a.SizeBytes, 100 + 50 + 2000);  // its state file and the delta written until B
  // Memory has three states. Here the layout is present and shows no memory file, so the value is
  // a definite false; without a layout it is left unset, as the end of this test checks.
  ASSERT_TRUE(a.Memory.has_value());
  EXPECT_FALSE(*a.Memory);
  EXPECT_EQ(b.Name, "B");
  EXPECT_EQ(b.Parent, "A");
  EXPECT_TRUE(b.Current);
  // The sum is 7260. B is current, so the delta the VM is writing to now counts towards it,
  // together with the memory file that makes Memory true.
  EXPECT_EQ(b.SizeBytes, 200 + 4000 + 60 + 3000);  // state, memory and the running delta
  EXPECT_TRUE(b.Memory.value_or(false));

  // Without a layout the sizes are unknown.
  auto plain = snapshots(f.objects()[0].get("snapshot"), pugi::xml_node());
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].SizeBytes, 0);
  EXPECT_FALSE(plain[0].Memory.has_value());
}

// Both VMs go through the same Collector, so referenced and ownedDirs build up from call to call.
// A VM with a layout names its files one by one; a VM without one claims its whole folder instead,
// and the file scan later gives no orphan verdict inside it.
TEST(VMDecode, ReferencedFilesAndClaimedFolders) {
  Fixture f("vm.xml");
  Collector c = baseCollector();
  auto objs = f.objects();
  c.vm(objs[0]);
  EXPECT_TRUE(c.referenced.contains("[ds1] web01/web01-000002-delta.vmdk"));
  EXPECT_TRUE(c.referenced.contains("[san2] web01/web01_1.vmdk"));
  EXPECT_TRUE(c.ownedDirs.empty());  // it has a layout

  inventory::VM lost = c.vm(objs[1]);  // inaccessible: no configuration, no layout
  EXPECT_EQ(lost.Name, "lost01");
  EXPECT_EQ(lost.PowerState, "poweredOff");
  EXPECT_EQ(lost.VMXPath, "[ds1] lost01/lost01.vmx");
  EXPECT_EQ(lost.Datastore, "ds1");
  EXPECT_EQ(lost.Host, "");
  // With no configuration to read, the limits come out as -1 rather than 0, the same value that
  // the first VM has for an unlimited CPU. A zero here would read as a real limit.
  EXPECT_EQ(lost.CPULimitMHz, -1);
  EXPECT_EQ(lost.MemLimitMB, -1);
  EXPECT_TRUE(lost.Disks.empty());
  EXPECT_EQ(c.ownedDirs, (std::set<std::string>{"[ds1] lost01"}));

  // Of these four paths only the last claims anything. A file in the datastore root has no folder,
  // and claiming "[ds1]" would cover the whole datastore. The next two lack a proper "[name]"
  // prefix. The last drops just its file name, which leaves "[ds2] a/b".
  c.claimDir("[ds1] root.vmx");
  c.claimDir("no brackets/file.vmx");
  c.claimDir("] x/y.vmx");
  c.claimDir("[ds2] a/b/c.vmdk");
  EXPECT_EQ(c.ownedDirs, (std::set<std::string>{"[ds1] lost01", "[ds2] a/b"}));
}

TEST(HostDecode, NetworkingAndServices) {
  Fixture f("host.xml");
  Collector c = baseCollector();
  // The second VMkernel adapter sits on a distributed port group, whose name is looked up in this
  // table. It has to be filled before host() is called.
  c.dvpgName["dvportgroup-30"] = "pg-vmotion";
  inventory::Host h = c.host(f.objects()[0]);
  EXPECT_EQ(h.Name, "esx01.lab");
  EXPECT_EQ(h.Cluster, "C1");
  EXPECT_EQ(h.ClusterMoRef, "domain-c7");
  EXPECT_TRUE(h.InMaintenance);
  EXPECT_EQ(h.VMCount, 2);
  EXPECT_EQ(h.BootTime, base::Time::fromCivil(2024, 2, 1, 8, 0, 0));
  EXPECT_EQ(h.BIOSDate, base::Time::fromCivil(2023, 5, 4, 0, 0, 0));
  EXPECT_EQ(h.NTPServers, (std::vector<std::string>{"0.pool.ntp.org", "1.pool.ntp.org"}));
  EXPECT_EQ(h.DNSServers, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));

  ASSERT_EQ(h.NICs.size(), 3u);
  EXPECT_EQ(h.NICs[0].Switch, "vSwitch0");
  EXPECT_EQ(h.NICs[0].SpeedMbps, 10000);
  EXPECT_TRUE(h.NICs[0].Duplex);
  EXPECT_EQ(h.NICs[1].Switch, "");
  EXPECT_EQ(h.NICs[1].SpeedMbps, 0);
  EXPECT_FALSE(h.NICs[1].Duplex);
  EXPECT_EQ(h.NICs[2].Switch, "dvs-prod");

  ASSERT_EQ(h.VSwitches.size(), 1u);
  // The uplinks arrive as keys. The first comes out as a NIC name, while the second stays a raw
  // key, so an uplink is not dropped when no name is found for it.
  EXPECT_EQ(h.VSwitches[0].Uplinks, (std::vector<std::string>{"vmnic0", "key-vim.host.PhysicalNic-vmnic9"}));
  EXPECT_FALSE(h.VSwitches[0].Promiscuous);
  EXPECT_TRUE(h.VSwitches[0].MACChanges);
  EXPECT_TRUE(h.VSwitches[0].ForgedTransmits);
  ASSERT_EQ(h.PortGroups.size(), 1u);
  EXPECT_EQ(h.PortGroups[0].VLAN, 10);
  EXPECT_EQ(h.PortGroups[0].ActiveUplinks, (std::vector<std::string>{"vmnic0"}));

  ASSERT_EQ(h.VMKernels.size(), 2u);
  EXPECT_EQ(h.VMKernels[0].Services, (std::vector<std::string>{"Management", "vMotion"}));
  EXPECT_EQ(h.VMKernels[0].IP, "10.0.0.21");
  EXPECT_EQ(h.VMKernels[0].PortGroup, "Management Network");
  // The first adapter has a port group name of its own, "Management Network"; this one gets its
  // name through dvpgName.
  EXPECT_EQ(h.VMKernels[1].PortGroup, "pg-vmotion");
  EXPECT_EQ(h.VMKernels[1].MTU, 9000);
  EXPECT_TRUE(h.VMKernels[1].Services.empty());

  // With a Collector that does not know dvportgroup-30, the port group is left empty. A VM's NIC
  // behaves differently in the same situation: it falls back to the key, as with dvportgroup-10 in
  // the media and NIC test.
  Collector noPG = baseCollector();
  EXPECT_EQ(noPG.host(f.objects()[0]).VMKernels[1].PortGroup, "");
}

TEST(HostDecode, AdaptersAndMultipaths) {
  Fixture f("host.xml");
  Collector c = baseCollector();
  // host() finds a LUN's datastore in this map, which addDatastores fills from the extents, so
  // datastores have to be decoded before hosts. Two LUNs share san1, as with a datastore that
  // spans two extents.
  c.lunDS["naa.600a0001"] = "san1";
  c.lunDS["naa.600a0002"] = "san1";
  c.lunDS["naa.600a0003"] = "alpha";
  inventory::Host h = c.host(f.objects()[0]);
  ASSERT_EQ(h.HBAs.size(), 6u);
  EXPECT_EQ(h.HBAs[0].Type, "Fibre Channel");
  // The bits a000000000000000 arrive as the signed number -6917529027641081856 and have to be
  // printed as unsigned hex, without a minus sign.
  EXPECT_EQ(h.HBAs[0].WWN, "a0:00:00:00:00:00:00:00");  // above 2^63: sent negative
  EXPECT_EQ(h.HBAs[1].WWN, "20:00:00:25:90:ab:12:cd");
  EXPECT_EQ(h.HBAs[2].Type, "iSCSI");
  EXPECT_EQ(h.HBAs[2].WWN, "iqn.1998-01.com.vmware:esx01-1234");
  EXPECT_EQ(h.HBAs[3].Type, "SAS");
  // SAS addresses keep the plain form without colons, unlike the Fibre Channel ones above.
  EXPECT_EQ(h.HBAs[3].WWN, "5000000000000001");
  EXPECT_EQ(h.HBAs[4].Type, "Block");
  EXPECT_EQ(h.HBAs[4].WWN, "");
  EXPECT_EQ(h.HBAs[5].Type, "Other");

  ASSERT_EQ(h.Multipaths.size(), 3u);
  // The list is ordered by datastore name, so alpha comes first although its LUN was added to the
  // map last.
  EXPECT_EQ(h.Multipaths[0].Datastore, "alpha");
  EXPECT_EQ(h.Multipaths[0].Policy, "VMW_PSP_MRU");
  // Two entries share the name san1, so this one is picked by its LUN and not by position.
  const inventory::Multipath* rr = nullptr;
  for (auto& m : h.Multipaths)
    if (m.LUN == "naa.600a0001") rr = &m;
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->Datastore, "san1");
  // Active and dead paths need not add up to the total: 2 and 1 out of 4 leave one path that is in
  // neither count.
  EXPECT_EQ(rr->Paths, 4);
  EXPECT_EQ(rr->Active, 2);
  EXPECT_EQ(rr->Dead, 1);
  EXPECT_EQ(h.Multipaths[1].Datastore, "san1");
  EXPECT_EQ(h.Multipaths[2].Datastore, "san1");
  // The 64 bits are written as 16 hex digits with leading zeros kept, then split into pairs, so
  // 0x2000002590ab12cd gives eight groups.
  EXPECT_EQ(wwn(0x2000002590ab12cdLL), "20:00:00:25:90:ab:12:cd");
}

TEST(InfraDecode, Datastores) {
  Fixture f("infra.xml");
  Collector c = baseCollector();
  c.addDatastores(f.objects("datastores"));
  auto& ds = c.inv.Datastores;
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].Type, "VMFS 6");
  EXPECT_EQ(ds[0].Extents, (std::vector<std::string>{"naa.600a0001", "naa.600a0002"}));
  // Hosts are sorted by name. The empty entry is a mount whose host has no known name; it is kept
  // and sorts first.
  EXPECT_EQ(ds[0].Hosts, (std::vector<std::string>{"", "esx00.lab", "esx01.lab"}));
  EXPECT_EQ(ds[0].VMCount, 1);
  EXPECT_EQ(ds[0].UncommittedBytes, 700);
  // Every extent points back to the datastore, not just the first, so that multipath entries for
  // either LUN can show san1.
  EXPECT_EQ(c.lunDS.at("naa.600a0002"), "san1");
  EXPECT_EQ(ds[1].Type, "NFS 4.1");
  EXPECT_TRUE(ds[1].Extents.empty());
  EXPECT_EQ(ds[2].Type, "vSAN");
  EXPECT_FALSE(ds[2].Accessible);
  ASSERT_EQ(c.browse.size(), 2u);  // the inaccessible one is never listed
  EXPECT_EQ(c.browse[0].kind, "VMFS");
  EXPECT_EQ(c.browse[1].kind, "NFS41");
  EXPECT_EQ(c.browse[1].browser.value, "datastoreBrowser-12");
  // An inaccessible datastore is left out of browsing but still gets its name recorded, so other
  // objects that refer to it can be labelled.
  EXPECT_EQ(c.dsNames.at("datastore-13"), "gone");
}

TEST(InfraDecode, SwitchesAndPortGroups) {
  Fixture f("infra.xml");
  Collector c = baseCollector();
  c.addDVS(f.objects("dvs"));
  c.addDVPortGroups(f.objects("dvpg"));
  ASSERT_EQ(c.inv.DVSwitches.size(), 1u);
  const auto& sw = c.inv.DVSwitches[0];
  EXPECT_EQ(sw.Version, "8.0.0");
  EXPECT_EQ(sw.Hosts, 2);
  EXPECT_EQ(sw.Uplinks, 2);
  EXPECT_EQ(sw.MTU, 9000);
  EXPECT_TRUE(sw.NIOC);
  EXPECT_EQ(sw.PortGroups, 3);  // the uplink group does not count
  auto& pgs = c.inv.DVPortGroups;
  // The same three groups become records as are counted on the switch; the uplink group is left
  // out of both.
  ASSERT_EQ(pgs.size(), 3u);
  // A trunk lists its ranges in order, separated by commas. A range that covers one id is written
  // as that id, so 100 stands beside 200-210.
  EXPECT_EQ(pgs[0].VLAN, "Trunk 100,200-210");
  EXPECT_EQ(pgs[0].Teaming, "Route based on physical NIC load");
  EXPECT_EQ(pgs[0].Binding, "Static");
  EXPECT_EQ(pgs[0].Switch, "dvs-prod");
  EXPECT_EQ(pgs[1].VLAN, "PVLAN 201");
  EXPECT_EQ(pgs[1].Binding, "Ephemeral");
  EXPECT_EQ(pgs[1].Teaming, "");
  // VLAN 0 is a real setting and is shown as "0". The empty string is kept for a missing VLAN
  // node, as checked at the end of this test.
  EXPECT_EQ(pgs[2].VLAN, "0");
  EXPECT_EQ(pgs[2].Teaming, "");
  EXPECT_EQ(pgs[2].Binding, "Dynamic");
  EXPECT_EQ(c.dvpgName.at("dvportgroup-33"), "dvs-prod-DVUplinks-5");  // named though skipped

  pugi::xml_document d;
  // The xsi:type attribute decides how the node is read, so the namespace declaration and the type
  // name are both part of the input. The range 0 to 4094 is written out in full and not shortened.
  d.load_string(
      "<vlan xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
      "xsi:type='VmwareDistributedVirtualSwitchTrunkVlanSpec'><vlanId><start>0</start><end>4094</end></"
      "vlanId></vlan>");
  EXPECT_EQ(vlanString(d.document_element()), "Trunk 0-4094");
  EXPECT_EQ(vlanString(pugi::xml_node()), "");
}

// A pool's path starts with its cluster and goes down through its parents. The root pool is
// entered as C1/Resources, yet its children leave that step out and read C1/Prod. The map
// therefore holds four paths while only three pools become records.
TEST(InfraDecode, PoolsAndTheirPaths) {
  Fixture f("infra.xml");
  Collector c = baseCollector();
  c.addPools(f.objects("pools"));
  EXPECT_EQ(c.pools.at("resgroup-8"), "C1/Resources");
  EXPECT_EQ(c.pools.at("resgroup-9"), "C1/Prod");
  EXPECT_EQ(c.pools.at("resgroup-10"), "C1/Prod/Web");
  EXPECT_EQ(c.pools.at("resgroup-v11"), "C1/Prod/Web/Shop");
  auto& rp = c.inv.ResourcePools;
  ASSERT_EQ(rp.size(), 3u);  // the root pool is no record
  EXPECT_EQ(rp[0].Name, "Prod");
  EXPECT_EQ(rp[0].Cluster, "C1");
  EXPECT_EQ(rp[0].CPUShares, "custom (3000)");
  EXPECT_EQ(rp[0].CPUReservationMHz, 1000);
  EXPECT_EQ(rp[0].CPULimitMHz, -1);
  EXPECT_TRUE(rp[0].CPUExpandable);
  EXPECT_EQ(rp[0].MemShares, "high");
  EXPECT_EQ(rp[0].MemLimitMB, 8192);
  EXPECT_FALSE(rp[0].MemExpandable);
  EXPECT_EQ(rp[0].VMs, 1);
  EXPECT_EQ(rp[1].Path, "C1/Prod/Web");
  // A pool without allocation settings gets empty shares and limits of -1, so it looks unlimited
  // and not limited to zero.
  EXPECT_EQ(rp[1].CPUShares, "");
  EXPECT_EQ(rp[1].CPULimitMHz, -1);
  EXPECT_EQ(rp[1].MemLimitMB, -1);
  EXPECT_EQ(rp[2].Name, "Shop");
}

TEST(InfraDecode, LicencesKeepOnlyAMaskedKey) {
  Fixture f("infra.xml");
  Collector c = baseCollector();
  auto objs = f.objects("licenses");
  // addLicenses takes the value of the property and not the list of objects, so the test unwraps
  // the first object itself.
  c.addLicenses(objs[0].get("licenses"));
  auto& l = c.inv.Licenses;
  ASSERT_EQ(l.size(), 3u);
  // Only the last group of the key survives, behind five bullets that do not show how long the
  // hidden part is. The other two entries end up as bullets alone: when no last group can be split
  // off, nothing of the key may be shown.
  EXPECT_EQ(l[0].MaskedKey, "\u2022\u2022\u2022\u2022\u2022-EEEEE");
  EXPECT_EQ(l[0].Expires, base::Time::fromCivil(2027, 1, 31, 0, 0, 0));
  EXPECT_EQ(l[0].Used, 12);
  EXPECT_EQ(l[0].Total, 32);
  EXPECT_EQ(l[0].CostUnit, "cpuPackage");
  EXPECT_EQ(l[1].MaskedKey, "\u2022\u2022\u2022\u2022\u2022");
  // A licence without an expiry date is stored with the zero time, which readers have to test for
  // before they print a date.
  EXPECT_TRUE(l[1].Expires.isZero());
  EXPECT_EQ(l[2].MaskedKey, "\u2022\u2022\u2022\u2022\u2022");
}

// A property the server could not deliver comes in the object's missingSet,
// not as a SOAP fault; it must fail the section rather than leave it empty.
TEST(Retrieve, MissingPropertiesAreTheFaultsTheServerGave) {
  Fixture f("infra.xml");
  struct Case {
    const char* section;
    const char* fault;  // "" when nothing is missing
    const char* text;
  };
  for (const Case& k :
       {Case{"licenses", "", ""},
        Case{"licenses-denied", "NoPermission", "licenses: Permission to perform this operation was denied."},
        Case{"hosts-expired", "NotAuthenticated", "summary.hardware: NotAuthenticated"}}) {
    SCOPED_TRACE(k.section);
    auto st = missingProperties(f.root().find_child_by_attribute("returnval", "name", k.section));
    if (!*k.fault) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    // The error has to be checked in two ways, since callers branch on the fault type while people
    // read the text. The text starts with the property path. When the server sent no message, as
    // for hosts-expired, the type name takes its place.
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(isFault(st.error(), k.fault));
    EXPECT_EQ(st.error().message(), k.text);
  }
  auto denied = missingProperties(f.root().find_child_by_attribute("returnval", "name", "licenses-denied"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(
      skipReason(denied.error(), "Global \u2192 Licenses"),
      "The scan account lacks the vCenter privilege \"Global \u2192 Licenses\". Add it to the account's "
      "role and rescan.");
  // A NotAuthenticated fault in a missingSet has to turn into errSessionExpired, so that callers
  // can recognise an expired session from this route too.
  EXPECT_TRUE(base::is(
      sessionExpired(
          missingProperties(f.root().find_child_by_attribute("returnval", "name", "hosts-expired")).error()),
      errSessionExpired));
}

TEST(Entities, ClustersAndFolderPaths) {
  Collector c;
  std::vector<ObjectContent> none;
  // Only the entities are copied, so both cluster maps start out empty. addEntities has to fill
  // them from the parent links even when the list of new objects is empty; host-22, which
  // baseCollector gives no cluster entries, proves that they are derived.
  c.entities = baseCollector().entities;
  c.addEntities(none);
  EXPECT_EQ(c.clusters.at("host-21"), "C1");
  EXPECT_EQ(c.clusterRefs.at("host-22"), "domain-c7");
  EXPECT_EQ(c.folderPath(MoRef{"Folder", "group-linux"}), "DC1/Prod/Linux");
  // Asked for the hidden "vm" folder itself, the walk leaves only the datacenter. An unknown
  // reference gives an empty path and no error.
  EXPECT_EQ(c.folderPath(MoRef{"Folder", "group-v3"}), "DC1");
  EXPECT_EQ(c.folderPath(MoRef{"Folder", "unknown"}), "");
  // The name is what stands between a leading "[" and its "]", spaces included. If either bracket
  // is missing, the result is empty.
  EXPECT_EQ(dsFromPath("[ds 1] a/b.vmx"), "ds 1");
  EXPECT_EQ(dsFromPath("ds1] a"), "");
  EXPECT_EQ(dsFromPath("[ds1 a"), "");
}

TEST(Retrieve, RequestShapeAndPagedObjects) {
  std::string req = retrieveRequest(MoRef{"PropertyCollector", "pc"}, MoRef{"ContainerView", "session[1]v"},
                                    {{"HostSystem", {"name", "vm"}}}, 500);
  EXPECT_NE(
      req.find("<propSet><type>HostSystem</type><pathSet>name</pathSet><pathSet>vm</pathSet></propSet>"),
      std::string::npos);
  // Setting skip to true leaves the container view itself out of the answer; the traversal along
  // its "view" path then reaches the objects in it.
  EXPECT_NE(req.find("<obj type=\"ContainerView\">session[1]v</obj><skip>true</skip>"), std::string::npos);
  EXPECT_NE(req.find("<path>view</path>"), std::string::npos);
  EXPECT_NE(req.find("<maxObjects>500</maxObjects>"), std::string::npos);
  // A page size of 0 means no limit, and that is expressed by leaving the element out and not by
  // sending a zero.
  EXPECT_EQ(retrieveRequest(MoRef{"PropertyCollector", "pc"}, MoRef{"ContainerView", "v"},
                            {{"Datastore", {"name"}}}, 0)
                .find("maxObjects"),
            std::string::npos);

  pugi::xml_document d;
  d.load_string(
      "<returnval><token>t-1</token><objects><obj type='HostSystem'>host-1</obj><propSet><name>name</name>"
      "<val>a &amp; b</val></propSet></objects></returnval>");
  // The token is an output of decodeObjects. A value such as t-1 tells the caller that another
  // page is waiting and has to be fetched with it.
  std::string token;
  auto objs = decodeObjects(d.document_element(), &token);
  EXPECT_EQ(token, "t-1");
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].obj.value, "host-1");
  EXPECT_EQ(xml::str(objs[0].get("name")), "a & b");
}

TEST(Faults, DecodedByType) {
  pugi::xml_document d;
  d.load_string(
      "<soapenv:Body "
      "xmlns:soapenv='http://schemas.xmlsoap.org/soap/envelope/'><soapenv:Fault><faultcode>ServerFaultCode"
      "</faultcode><faultstring>Cannot complete login due to an incorrect user name or "
      "password.</faultstring><detail>"
      "<InvalidLoginFault xmlns='urn:vim25' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
      "xsi:type='InvalidLogin'></InvalidLoginFault></detail></soapenv:Fault></soapenv:Body>");
  auto f = decodeFault(d.document_element());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Type, "InvalidLogin");
  EXPECT_EQ(f->Message, "Cannot complete login due to an incorrect user name or password.");
  pugi::xml_document d2;
  d2.load_string(
      "<Body><Fault><faultstring>x</faultstring><detail><NoPermissionFault/></detail></Fault></Body>");
  EXPECT_EQ(decodeFault(d2.document_element())->Type, "NoPermission");
  EXPECT_EQ(decodeFault(d2.document_element())->Message, "x");
  // Without a fault string the code is all there is to say.
  pugi::xml_document d3;
  d3.load_string("<Body><Fault><faultcode>ServerFaultCode</faultcode></Fault></Body>");
  EXPECT_EQ(decodeFault(d3.document_element())->Message, "ServerFaultCode");
}

}  // namespace
}  // namespace km::vsphere

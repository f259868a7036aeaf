// The virtual machines section: every VirtualMachine (templates included)
// with its disks, NICs, partitions, snapshots and media, and the datastore
// paths and folders it claims for the file scan.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/text.hpp"
#include "vsphere/collect.hpp"
#include "vsphere/xml.hpp"

namespace km::vsphere {

using xml::child;
using xml::children;
using xml::elements;
using xml::flag;
using xml::num;
using xml::str;

namespace {

// These are the property paths collectVMs requests, and vm() reads them back with the same
// spelling through o.get(), so a path newly read there has to be added here too. Subtrees such as
// config.hardware, snapshot and layoutEx are requested whole and then walked as XML.
// summary.config.vmPathName serves as the fallback when config.files.vmPathName comes back empty.
const std::vector<std::string_view> kVMPaths = {"name",
                                                "parent",
                                                "resourcePool",
                                                "config.uuid",
                                                "config.instanceUuid",
                                                "config.template",
                                                "config.files.vmPathName",
                                                "config.annotation",
                                                "config.guestId",
                                                "config.guestFullName",
                                                "config.firmware",
                                                "config.version",
                                                "config.changeTrackingEnabled",
                                                "config.modified",
                                                "config.hardware",
                                                "config.cpuHotAddEnabled",
                                                "config.memoryHotAddEnabled",
                                                "config.cpuAllocation",
                                                "config.memoryAllocation",
                                                "config.tools.toolsUpgradePolicy",
                                                "runtime.powerState",
                                                "runtime.connectionState",
                                                "runtime.bootTime",
                                                "runtime.host",
                                                "guest.guestFullName",
                                                "guest.hostName",
                                                "guest.ipAddress",
                                                "guest.toolsStatus",
                                                "guest.toolsVersionStatus2",
                                                "guest.toolsRunningStatus",
                                                "guest.toolsVersion",
                                                "guest.disk",
                                                "guest.net",
                                                "summary.quickStats.overallCpuUsage",
                                                "summary.quickStats.guestMemoryUsage",
                                                "summary.quickStats.balloonedMemory",
                                                "summary.quickStats.swappedMemory",
                                                "summary.storage",
                                                "summary.config.vmPathName",
                                                "snapshot",
                                                "layoutEx"};

// Holds what a disk takes over from its controller: a name with the bus number, such as "SCSI 0",
// and a type, such as "PVSCSI". Both stay empty for a controller class that controllerClasses()
// doesn't list.
struct Controller {
  std::string name;
  std::string typ;
};

// The prefix is joined with the bus number to form the name, while kind becomes the type. The four
// SCSI classes share one prefix and differ only in kind.
struct ControllerClass {
  std::string_view prefix, kind;
};
// Keys are xsi:type names without their namespace prefix. std::less<> lets find() take a
// string_view directly, without building a std::string for each device.
const std::map<std::string, ControllerClass, std::less<>>& controllerClasses() {
  static const std::map<std::string, ControllerClass, std::less<>> m = {
      {"VirtualIDEController", {"IDE", "IDE"}},
      {"ParaVirtualSCSIController", {"SCSI", "PVSCSI"}},
      {"VirtualBusLogicController", {"SCSI", "BusLogic"}},
      {"VirtualLsiLogicController", {"SCSI", "LSI Logic"}},
      {"VirtualLsiLogicSASController", {"SCSI", "LSI Logic SAS"}},
      {"VirtualNVMEController", {"NVMe", "NVMe"}},
      {"VirtualAHCIController", {"SATA", "SATA"}}};
  return m;
}

const std::map<std::string, std::string, std::less<>>& nicClasses() {
  static const std::map<std::string, std::string, std::less<>> m = {{"VirtualVmxnet3", "VMXNET3"},
                                                                    {"VirtualVmxnet2", "VMXNET2"},
                                                                    {"VirtualVmxnet", "VMXNET"},
                                                                    {"VirtualE1000", "E1000"},
                                                                    {"VirtualE1000e", "E1000E"},
                                                                    {"VirtualPCNet32", "PCNet32"},
                                                                    {"VirtualSriovEthernetCard", "SR-IOV"},
                                                                    {"VirtualVmxnet3Vrdma", "PVRDMA"}};
  return m;
}

// VirtualAHCIController on bus 1 gives "SATA 1"; a class missing from the table gives an empty
// string.
std::string controllerName(std::string_view cls, int64_t bus) {
  auto& m = controllerClasses();
  auto it = m.find(cls);
  if (it == m.end()) return {};
  return fmt::format("{} {}", it->second.prefix, bus);
}

}  // namespace

inventory::Disk diskRecord(pugi::xml_node d, const std::string& label,
                           const std::unordered_map<int64_t, Controller>& ctls,
                           const std::unordered_map<std::string, std::string>& dsNames);

// Builds one disk from a VirtualDisk device. ctls must already hold the controllers of the whole
// device list, because the disk names its controller only by key. A controller or datastore that
// isn't found leaves its fields empty and doesn't drop the disk.
inventory::Disk diskRecord(pugi::xml_node d, const std::string& label,
                           const std::unordered_map<int64_t, Controller>& ctls,
                           const std::unordered_map<std::string, std::string>& dsNames) {
  inventory::Disk k;
  k.Label = label;
  // Older hosts report only capacityInKB.
  k.CapacityBytes = child(d, "capacityInBytes") ? num(d, "capacityInBytes") : num(d, "capacityInKB") * 1024;
  // The default of -1 stops a disk without a controllerKey from landing on a controller stored
  // under key 0, which is where devices() puts one that has no key.
  if (auto it = ctls.find(num(d, "controllerKey", -1)); it != ctls.end()) {
    k.Controller = it->second.name;
    k.ControllerType = it->second.typ;
    // The unit is added only when it was reported: unit 3 on "SCSI 0" gives "SCSI 0:3", and
    // without a unit the name stays "SCSI 0". A plain num() would turn a missing unit into 0.
    if (pugi::xml_node u = child(d, "unitNumber"))
      k.Controller = fmt::format("{}:{}", it->second.name, num(u));
  }
  pugi::xml_node b = child(d, "backing");
  std::string_view cls = xml::xsiType(b);
  if (pugi::xml_node fn = child(b, "fileName")) {
    k.FileName = str(fn);
    if (pugi::xml_node ds = child(b, "datastore"))
      if (auto it = dsNames.find(moref(ds).value); it != dsNames.end()) k.Datastore = it->second;
  }
  // The backing class decides which fields are read. A class not named in this chain keeps the
  // defaults for Thin, Mode and Sharing, but its file name and datastore are still filled in.
  if (cls == "VirtualDiskFlatVer2BackingInfo") {
    k.Thin = flag(b, "thinProvisioned");
    k.Mode = str(b, "diskMode");
    k.Sharing = str(b, "sharing");
  } else if (cls == "VirtualDiskSparseVer2BackingInfo" || cls == "VirtualDiskSeSparseBackingInfo") {
    // Sparse formats grow on demand, so they count as thin without looking at thinProvisioned,
    // which is read for flat disks only.
    k.Thin = true;
    k.Mode = str(b, "diskMode");
  } else if (cls == "VirtualDiskRawDiskMappingVer1BackingInfo") {
    // The compatibility mode, such as "physicalMode" or "virtualMode", is stored only for raw
    // device mappings, so a filled RDM field also marks the disk as one.
    k.RDM = str(b, "compatibilityMode");
    k.Mode = str(b, "diskMode");
    k.Sharing = str(b, "sharing");
    k.Thin = false;
  }
  // Falls back to the "[name]" part of the file path when the backing had no datastore reference
  // or dsNames doesn't know it. It has to come after the lookup above, which takes precedence.
  if (k.Datastore.empty()) k.Datastore = dsFromPath(k.FileName);
  return k;
}

namespace {

// Goes through the device list twice: first for the controllers, then for disks, media and NICs.
// One pass wouldn't do, because a disk may be listed before the controller it refers to. Devices
// that match none of the branches are skipped.
void devices(inventory::VM& vm, pugi::xml_node hardware, pugi::xml_node guestNet,
             const std::unordered_map<std::string, std::string>& dsNames,
             const std::unordered_map<std::string, std::string>& dvpgName) {
  std::unordered_map<int64_t, Controller> ctls;
  std::vector<pugi::xml_node> devs = children(hardware, "device");
  for (auto d : devs) {
    std::string_view cls = xml::xsiType(d);
    // Testing the suffix also admits classes outside the table, such as VirtualUSBController; they
    // are stored with an empty name and type.
    if (!cls.ends_with("Controller")) continue;
    auto& m = controllerClasses();
    auto it = m.find(cls);
    Controller c;
    if (it != m.end()) {
      c.name = controllerName(cls, num(d, "busNumber"));
      c.typ = std::string(it->second.kind);
    }
    ctls[num(d, "key")] = std::move(c);
  }
  std::unordered_map<std::string, std::vector<std::string>> ips;
  // Maps each MAC address reported by the guest to its IP addresses. Keys are lower case because
  // the guest and the virtual hardware may write the same address differently. If a MAC occurs
  // twice, the last entry wins.
  for (auto n : elements(guestNet)) ips[base::asciiLower(str(n, "macAddress"))] = xml::strs(n, "ipAddress");

  for (auto d : devs) {
    std::string_view cls = xml::xsiType(d);
    std::string label = str(d, "deviceInfo.label");
    bool connected = flag(d, "connectable.connected");
    if (cls == "VirtualDisk") {
      vm.Disks.push_back(diskRecord(d, label, ctls, dsNames));
    } else if (cls == "VirtualCdrom") {
      inventory::MediaDevice m;
      m.Label = label;
      m.Kind = "CD/DVD";
      m.Connected = connected;
      pugi::xml_node b = child(d, "backing");
      std::string_view bc = xml::xsiType(b);
      if (bc == "VirtualCdromRemotePassthroughBackingInfo" || bc == "VirtualCdromRemoteAtapiBackingInfo") {
        // Both remote backings mean a drive on the client's machine, so a fixed text stands in for
        // a device name.
        m.Type = "Client device";
        m.Backing = "Remote device";
      } else if (bc == "VirtualCdromAtapiBackingInfo") {
        m.Type = "Host device";
        m.Backing = str(b, "deviceName");
      } else if (bc == "VirtualCdromIsoBackingInfo") {
        m.Type = "ISO";
        m.Backing = str(b, "fileName");
      }
      vm.Media.push_back(std::move(m));
    } else if (cls == "VirtualUSB") {
      inventory::MediaDevice m;
      m.Label = label;
      m.Kind = "USB";
      m.Type = "Passthrough";
      // A USB device carries its own "connected" element, so the connectable.connected value read
      // above isn't used for it.
      m.Connected = flag(child(d, "connected"));
      pugi::xml_node b = child(d, "backing");
      if (xml::xsiType(b) == "VirtualUSBUSBBackingInfo") m.Backing = str(b, "deviceName");
      vm.Media.push_back(std::move(m));
    } else if (nicClasses().contains(cls) || (child(d, "addressType") && child(d, "macAddress"))) {
      // A device gets here through its class or because it has both addressType and macAddress.
      // Network cards of an unlisted class are therefore kept, with the type "Other".
      inventory::NIC n;
      n.Label = label;
      auto t = nicClasses().find(cls);
      n.Type = t != nicClasses().end() ? t->second : "Other";
      pugi::xml_node b = child(d, "backing");
      std::string_view bc = xml::xsiType(b);
      if (bc == "VirtualEthernetCardDistributedVirtualPortBackingInfo") {
        // A distributed port only names its port group by key. When dvpgName has no entry, the key
        // itself is shown, so the network isn't left blank.
        std::string key = str(b, "port.portgroupKey");
        auto it = dvpgName.find(key);
        n.Network = it != dvpgName.end() ? it->second : key;
      } else if (bc == "VirtualEthernetCardNetworkBackingInfo") {
        n.Network = str(b, "deviceName");
      } else if (bc == "VirtualEthernetCardOpaqueNetworkBackingInfo") {
        n.Network = str(b, "opaqueNetworkId");
      }
      n.MAC = str(d, "macAddress");
      n.Connected = connected;
      n.StartConnected = flag(d, "connectable.startConnected");
      // The MAC is lowered only for the lookup and keeps its reported spelling in the record. A
      // card the guest didn't report keeps an empty IP list.
      if (auto it = ips.find(base::asciiLower(n.MAC)); it != ips.end()) n.IPs = it->second;
      vm.NICs.push_back(std::move(n));
    }
  }
  // All three lists are marked even if no device went into them, whereas vm() marks Partitions and
  // Snapshots only when their property came back.
  vm.Disks.markFilled();
  vm.NICs.markFilled();
  vm.Media.markFilled();
}

using filesPerDisk = std::map<int64_t, std::set<int64_t>>;

// Collects, for each disk key, the file keys from all links of its chain; the set keeps a repeated
// file from counting twice. A disk without a chain still gets an entry with an empty set, which
// newFiles() treats differently from a missing disk.
filesPerDisk diskFiles(const std::vector<pugi::xml_node>& disks) {
  filesPerDisk out;
  for (auto d : disks) {
    auto& set = out[num(d, "key")];
    for (auto ch : children(d, "chain"))
      for (auto fk : children(ch, "fileKey")) set.insert(num(fk));
  }
  return out;
}

// Adds the files a disk has in newer but not in older. With disk 2000 holding {4, 5} in older and
// {4, 5, 9} in newer, only 9 is added. A disk that older doesn't know is skipped whole. The target
// set isn't cleared, so several calls can add to it.
void newFiles(const filesPerDisk& older, const filesPerDisk& newer, std::set<int64_t>& into) {
  for (auto& [dev, files] : newer) {
    auto o = older.find(dev);
    if (o == older.end()) continue;
    for (int64_t f : files)
      if (!o->second.contains(f)) into.insert(f);
  }
}

// File keys of one snapshot as given by layoutEx. A key of -1 means there is no such file, so a
// snapshot without memory has memoryKey -1.
struct SnapshotLayout {
  int64_t dataKey = -1;
  int64_t memoryKey = -1;
  filesPerDisk disks;
};

// Keeps the lookup tables and the result of one tree walk. snapshots() must fill the tables before
// the first walk() call, because a snapshot's size depends on the layouts of its children, which
// are visited later.
struct snapWalk {
  std::unordered_map<int64_t, int64_t> sizes;
  // Keyed by the snapshot's reference value, the same value walk() reads from the tree nodes.
  std::unordered_map<std::string, SnapshotLayout> layouts;
  // The disk chains the VM uses now, as opposed to those recorded with a snapshot.
  filesPerDisk current;
  bool haveLayout = false;
  std::string currentRef;
  std::vector<inventory::Snapshot> out;

  // Appends the snapshot of this node, then those of its children, so a parent comes before its
  // descendants in out. The parent argument is the parent's name, not its reference, and is empty
  // for a root.
  void walk(pugi::xml_node node, const std::string& parent, int depth) {
    // Limits the recursion. Roots have depth 0, so 65 levels are recorded and anything deeper is
    // left out.
    if (depth > 64) return;
    inventory::Snapshot s;
    s.Name = str(node, "name");
    s.Description = str(node, "description");
    s.Quiesced = flag(node, "quiesced");
    s.Created = xml::time(child(node, "createTime"));
    s.PowerState = str(node, "state");
    s.Parent = parent;
    std::string ref = moref(child(node, "snapshot")).value;
    // Without the test for empty, a node that has no reference would count as current in a tree
    // that names no current snapshot.
    s.Current = !currentRef.empty() && ref == currentRef;
    auto kids = children(node, "childSnapshotList");
    // Without a layout entry the snapshot is still listed, only its size and memory flag keep
    // their defaults.
    if (auto it = layouts.find(ref); haveLayout && it != layouts.end()) {
      const SnapshotLayout& mine = it->second;
      std::set<int64_t> files;
      // Writes made after a snapshot go to new files, which show up in the chains of its children.
      // Comparing with each child finds them, and the shared set counts a file used by two
      // children once.
      for (auto k : kids)
        if (auto c = layouts.find(moref(child(k, "snapshot")).value); c != layouts.end())
          newFiles(mine.disks, c->second.disks, files);
      // The running VM follows the current snapshot just as a child would, so the files written
      // since then are charged to it.
      if (s.Current) newFiles(mine.disks, current, files);
      // A key without a known size counts as 0, which also covers the -1 of a missing data file.
      auto size = [&](int64_t key) {
        auto z = sizes.find(key);
        return z != sizes.end() ? z->second : 0;
      };
      s.SizeBytes = size(mine.dataKey);
      // The total is the data file, the later disk files and the memory file: 1 MB, 500 MB and
      // 4096 MB give 4597 MB.
      for (int64_t f : files) s.SizeBytes += size(f);
      s.Memory = mine.memoryKey >= 0;
      if (mine.memoryKey >= 0) s.SizeBytes += size(mine.memoryKey);
    }
    out.push_back(s);
    for (auto k : kids) walk(k, s.Name, depth + 1);
  }
};

}  // namespace

// Returns the snapshot tree as a flat list. An empty info node gives an empty list, and an empty
// layout node gives the same snapshots without sizes.
std::vector<inventory::Snapshot> snapshots(pugi::xml_node info, pugi::xml_node layout) {
  if (!info) return {};
  snapWalk w;
  w.currentRef = moref(child(info, "currentSnapshot")).value;
  if (layout) {
    w.haveLayout = true;
    for (auto f : children(layout, "file")) w.sizes[num(f, "key")] = num(f, "size");
    for (auto s : children(layout, "snapshot")) {
      SnapshotLayout l;
      l.dataKey = num(s, "dataKey", -1);
      l.memoryKey = num(s, "memoryKey", -1);
      l.disks = diskFiles(children(s, "disk"));
      w.layouts[moref(child(s, "key")).value] = std::move(l);
    }
    w.current = diskFiles(children(layout, "disk"));
  }
  for (auto root : children(info, "rootSnapshotList")) w.walk(root, "", 0);
  // w.out is a member of a local object, so returning it plainly would copy the vector.
  return std::move(w.out);
}

// Records the folder of a datastore path in ownedDirs: "[ds1] web/web.vmx" adds "[ds1] web", and
// "[ds1] a/b/c.vmdk" adds "[ds1] a/b". Text without a "[name] " part in front is ignored.
void Collector::claimDir(const std::string& p) {
  auto i = p.find("] ");
  if (i == std::string::npos || i == 0) return;
  std::string rest = p.substr(i + 2);
  auto slash = rest.rfind('/');
  std::string folder = slash == std::string::npos ? "." : rest.substr(0, slash);
  // A file directly in the datastore root, such as "[ds1] web.vmx", claims nothing, since claiming
  // the root would take in the folders of other machines.
  if (folder == "." || folder == "/" || folder.empty()) return;
  ownedDirs.insert(p.substr(0, i + 2) + folder);
}

// Converts one VirtualMachine object, and also adds to referenced and ownedDirs, so a call does
// more than return a record. Names of hosts, clusters, pools, datastores and port groups come from
// the collector's maps; whatever they lack at this point is left empty or, for port groups, shown
// as a key.
inventory::VM Collector::vm(const ObjectContent& o) {
  inventory::VM v;
  // In vSphere -1 stands for no limit. Setting it first keeps a machine without allocation data
  // from looking as if it were limited to 0.
  v.CPULimitMHz = -1;
  v.MemLimitMB = -1;
  v.Name = str(o.get("name"));
  v.MoRef = o.obj.value;
  v.PowerState = str(o.get("runtime.powerState"));
  v.Connection = str(o.get("runtime.connectionState"));
  if (pugi::xml_node p = o.get("parent")) v.Folder = folderPath(moref(p));
  v.BootTime = xml::time(o.get("runtime.bootTime"));
  std::string hostRef = moref(o.get("runtime.host")).value;
  if (auto it = entities.find(hostRef); !hostRef.empty() && it != entities.end()) v.Host = it->second.name;
  // The cluster is found through the host the VM runs on, so without a known host reference it
  // stays empty.
  if (auto it = clusters.find(hostRef); it != clusters.end()) v.Cluster = it->second;
  if (pugi::xml_node rp = o.get("resourcePool"))
    if (auto it = pools.find(moref(rp).value); it != pools.end()) v.ResourcePool = it->second;
  v.CPUUsageMHz = num(o.get("summary.quickStats.overallCpuUsage"));
  v.ActiveMemMB = num(o.get("summary.quickStats.guestMemoryUsage"));
  v.BalloonedMB = num(o.get("summary.quickStats.balloonedMemory"));
  v.SwappedMB = num(o.get("summary.quickStats.swappedMemory"));
  if (pugi::xml_node st = o.get("summary.storage")) {
    // Uncommitted space is what the disks may still grow by: 10 GB committed and 30 GB uncommitted
    // give 40 GB provisioned and 10 GB used.
    v.ProvisionedBytes = num(st, "committed") + num(st, "uncommitted");
    v.UsedBytes = num(st, "committed");
  }
  v.GuestOS = str(o.get("guest.guestFullName"));
  v.GuestHostname = str(o.get("guest.hostName"));
  v.PrimaryIP = str(o.get("guest.ipAddress"));
  v.Tools.Status = str(o.get("guest.toolsStatus"));
  v.Tools.VersionStatus = str(o.get("guest.toolsVersionStatus2"));
  v.Tools.RunningStatus = str(o.get("guest.toolsRunningStatus"));
  v.Tools.Version = str(o.get("guest.toolsVersion"));
  for (auto d : elements(o.get("guest.disk"))) {
    v.Partitions.push_back(inventory::Partition{str(d, "diskPath"), num(d, "capacity"), num(d, "freeSpace")});
  }
  // Marked only when the guest reported its disks, so an absent report isn't recorded as a known
  // empty list.
  if (o.get("guest.disk")) v.Partitions.markFilled();

  pugi::xml_node layout = o.get("layoutEx");
  // This stands before the configuration check, so files from the layout count as referenced even
  // for a VM whose configuration is missing.
  for (auto f : children(layout, "file")) referenced.insert(str(f, "name"));

  std::string vmx = str(o.get("config.files.vmPathName"));
  // An inaccessible VM may come without its configuration, and the empty path shows that.
  // Hardware, limits and snapshots are then skipped, leaving the values set above.
  if (!vmx.empty()) {
    v.UUID = str(o.get("config.uuid"));
    v.InstanceUUID = str(o.get("config.instanceUuid"));
    v.Template = flag(o.get("config.template"));
    v.VMXPath = vmx;
    v.Datastore = dsFromPath(vmx);
    v.Annotation = str(o.get("config.annotation"));
    v.GuestID = str(o.get("config.guestId"));
    v.ConfiguredOS = str(o.get("config.guestFullName"));
    v.Firmware = str(o.get("config.firmware"));
    v.HWVersion = str(o.get("config.version"));
    v.CBTEnabled = flag(o.get("config.changeTrackingEnabled"));
    v.ConfigChanged = xml::time(o.get("config.modified"));
    pugi::xml_node hw = o.get("config.hardware");
    v.VCPU = num(hw, "numCPU");
    v.CoresPerSocket = num(hw, "numCoresPerSocket");
    v.MemoryMB = num(hw, "memoryMB");
    v.CPUHotAdd = flag(o.get("config.cpuHotAddEnabled"));
    v.MemHotAdd = flag(o.get("config.memoryHotAddEnabled"));
    if (pugi::xml_node a = o.get("config.cpuAllocation")) {
      v.CPUReservationMHz = num(a, "reservation");
      // The explicit -1 is needed here too, because num() would otherwise turn a missing limit
      // into 0.
      v.CPULimitMHz = num(a, "limit", -1);
      v.CPUShares = sharesText(child(a, "shares"));
    }
    if (pugi::xml_node a = o.get("config.memoryAllocation")) {
      v.MemReservationMB = num(a, "reservation");
      v.MemLimitMB = num(a, "limit", -1);
      v.MemShares = sharesText(child(a, "shares"));
    }
    v.Tools.UpgradePolicy = str(o.get("config.tools.toolsUpgradePolicy"));
    devices(v, hw, o.get("guest.net"), dsNames, dvpgName);
    v.Snapshots = snapshots(o.get("snapshot"), layout);
    if (o.get("snapshot")) v.Snapshots.markFilled();

    // The VMX file and the disks are also added from the configuration, which covers a layout that
    // is absent or doesn't list them.
    referenced.insert(v.VMXPath);
    for (auto& d : v.Disks) referenced.insert(d.FileName);
    // Without a layout the VM's other files can't be named one by one, so the folders of its VMX
    // file and disks are claimed instead.
    if (!layout) {
      claimDir(v.VMXPath);
      for (auto& d : v.Disks) claimDir(d.FileName);
    }
  } else if (std::string p = str(o.get("summary.config.vmPathName")); !p.empty()) {
    // Only the summary knows the path here and the disks are unknown, so the folder is claimed
    // whether or not a layout came.
    v.VMXPath = p;
    v.Datastore = dsFromPath(p);
    referenced.insert(p);
    claimDir(p);
  }
  return v;
}

// Machines are appended page by page. If a later page fails, those already converted stay in
// inv.VMs, but the list isn't marked as filled and the failure is returned.
base::Status Collector::collectVMs(const base::Context& ctx) {
  auto r = retrievePages(ctx, "VirtualMachine", kVMPaths, [&](const Page& p) {
    for (auto& o : p.objects) inv.VMs.push_back(vm(o));
  });
  if (r) inv.VMs.markFilled();
  return r;
}

}  // namespace km::vsphere

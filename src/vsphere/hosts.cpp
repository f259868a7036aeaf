// The hosts section: hardware, versions, state, networking, storage adapters
// and multipath state of every HostSystem.
#include <fmt/format.h>

#include <algorithm>
#include <map>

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

// The paths requested for each HostSystem. host() looks values up by these same strings, so a path
// renamed here must be renamed there too. Network and storage come as separate sub-paths instead
// of whole trees, which is why host() has to gather them again.
const std::vector<std::string_view> kHostPaths = {"name",
                                                  "vm",
                                                  "summary.hardware",
                                                  "summary.quickStats.overallCpuUsage",
                                                  "summary.quickStats.overallMemoryUsage",
                                                  "summary.config.product",
                                                  "runtime.connectionState",
                                                  "runtime.powerState",
                                                  "runtime.inMaintenanceMode",
                                                  "runtime.bootTime",
                                                  "hardware.systemInfo",
                                                  "hardware.biosInfo",
                                                  "config.network.pnic",
                                                  "config.network.vswitch",
                                                  "config.network.proxySwitch",
                                                  "config.network.portgroup",
                                                  "config.network.vnic",
                                                  "config.network.dnsConfig",
                                                  "config.storageDevice.hostBusAdapter",
                                                  "config.storageDevice.scsiLun",
                                                  "config.storageDevice.multipathInfo",
                                                  "config.virtualNicManagerInfo",
                                                  "config.dateTimeInfo.ntpConfig"};

// Turns a nicType into its display label. A type that is not in the table comes back unchanged, so
// an unfamiliar service still shows under its raw name.
std::string serviceLabel(const std::string& t) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"management", "Management"},
      {"vmotion", "vMotion"},
      {"vSphereProvisioning", "Provisioning"},
      {"faultToleranceLogging", "FT logging"},
      {"vSphereReplication", "Replication"},
      {"vSphereReplicationNFC", "Replication NFC"},
      {"vsan", "vSAN"},
      {"vsanWitness", "vSAN witness"},
      {"vSphereBackupNFC", "Backup NFC"},
      {"nvmeTcp", "NVMe/TCP"},
      {"nvmeRdma", "NVMe/RDMA"}};
  auto it = labels.find(t);
  return it != labels.end() ? it->second : t;
}

// The property values of one host, with the network and storage trees
// rebuilt from their sub-paths.
struct HostProps {
  pugi::xml_node pnic, vswitch, proxySwitch, portgroup, vnic;
  // Set by host() when at least one of the five nodes came back; hostNetwork() runs only then.
  bool network = false;
};

// Fills the VSwitches, NICs, PortGroups and VMKernels of h. Switches refer to physical NICs by
// key, so the lookup maps are built first and the lists after them. All four lists are marked
// filled, including those that stay empty.
void hostNetwork(inventory::Host& h, const HostProps& n, pugi::xml_node vnicMgr,
                 const std::unordered_map<std::string, std::string>& dvpgName) {
  // Both maps are indexed by the pnic key: nicName gives the device name, owner the switch that
  // uses the NIC. The proxy switches are read after the standard ones, so they win if a key turns
  // up in both.
  std::unordered_map<std::string, std::string> nicName, owner;
  for (auto p : elements(n.pnic)) nicName[str(p, "key")] = str(p, "device");
  for (auto sw : elements(n.vswitch))
    for (auto k : children(sw, "pnic")) owner[str(k)] = str(sw, "name");
  for (auto ps : elements(n.proxySwitch))
    for (auto k : children(ps, "pnic")) owner[str(k)] = str(ps, "dvsName");

  for (auto sw : elements(n.vswitch)) {
    inventory::VSwitch v;
    v.Name = str(sw, "name");
    v.Ports = num(sw, "numPorts");
    v.MTU = num(sw, "mtu");
    for (auto k : children(sw, "pnic")) {
      auto it = nicName.find(str(k));
      // An uplink key without a matching pnic is listed as the raw key, so the number of uplinks
      // stays right.
      v.Uplinks.push_back(it != nicName.end() ? it->second : str(k));
    }
    pugi::xml_node sec = xml::path(sw, "spec.policy.security");
    v.Promiscuous = flag(sec, "allowPromiscuous");
    v.MACChanges = flag(sec, "macChanges");
    v.ForgedTransmits = flag(sec, "forgedTransmits");
    h.VSwitches.push_back(std::move(v));
  }
  h.VSwitches.markFilled();

  for (auto p : elements(n.pnic)) {
    inventory::HostNIC nic;
    nic.Device = str(p, "device");
    nic.Driver = str(p, "driver");
    nic.MAC = str(p, "mac");
    // A NIC that no switch claims keeps its default Switch value.
    if (auto it = owner.find(str(p, "key")); it != owner.end()) nic.Switch = it->second;
    // The API leaves linkSpeed out when the link is down; speed and duplex then keep their
    // defaults.
    if (pugi::xml_node ls = child(p, "linkSpeed")) {
      nic.SpeedMbps = num(ls, "speedMb");
      nic.Duplex = flag(ls, "duplex");
    }
    h.NICs.push_back(std::move(nic));
  }
  h.NICs.markFilled();

  for (auto pg : elements(n.portgroup)) {
    inventory::PortGroup g;
    g.Name = str(pg, "spec.name");
    g.Switch = str(pg, "spec.vswitchName");
    g.VLAN = num(pg, "spec.vlanId");
    // The computed policy is read, not the one in spec, because it includes what the port group
    // inherits from its switch.
    if (pugi::xml_node order = xml::path(pg, "computedPolicy.nicTeaming.nicOrder"))
      g.ActiveUplinks = xml::strs(order, "activeNic");
    h.PortGroups.push_back(std::move(g));
  }
  h.PortGroups.markFilled();

  // Maps a VMkernel device to its service labels. A netConfig covers one nicType: selectedVnic
  // says which adapters are chosen, candidateVnic ties their keys to devices. A device selected
  // for both management and vmotion ends up with "Management" and "vMotion", in netConfig order.
  std::unordered_map<std::string, std::vector<std::string>> services;
  for (auto nc : children(vnicMgr, "netConfig")) {
    std::string label = serviceLabel(str(nc, "nicType"));
    for (auto sel : children(nc, "selectedVnic")) {
      std::string s = str(sel);
      for (auto cand : children(nc, "candidateVnic")) {
        std::string key = str(cand, "key");
        // An empty key would match an empty selection or one ending in a dot, and so label the
        // wrong device.
        if (key.empty()) continue;
        // A selection is either the bare key or a longer string with the key as its last part. For
        // key "vmk1", "management.vmk1" matches but "management.xvmk1" does not, because the dot
        // is part of the comparison.
        if (s == key || (s.size() > key.size() && s.ends_with("." + key)))
          services[str(cand, "device")].push_back(label);
      }
    }
  }

  for (auto v : elements(n.vnic)) {
    inventory::VMKernel k;
    k.Device = str(v, "device");
    k.PortGroup = str(v, "portgroup");
    // Without a standard port group name, the adapter may sit on a distributed port, which carries
    // only a key. dvpgName turns it into a name, so addDVPortGroups() has to run before the hosts
    // are converted; an unknown key leaves PortGroup empty.
    if (k.PortGroup.empty()) {
      if (pugi::xml_node dvp = xml::path(v, "spec.distributedVirtualPort")) {
        if (auto it = dvpgName.find(str(dvp, "portgroupKey")); it != dvpgName.end()) k.PortGroup = it->second;
      }
    }
    k.MAC = str(v, "spec.mac");
    k.MTU = num(v, "spec.mtu");
    if (pugi::xml_node ip = xml::path(v, "spec.ip")) {
      k.IP = str(ip, "ipAddress");
      k.Netmask = str(ip, "subnetMask");
    }
    if (auto it = services.find(k.Device); it != services.end()) k.Services = it->second;
    h.VMKernels.push_back(std::move(k));
  }
  h.VMKernels.markFilled();
}

}  // namespace

// Formats a 64-bit world wide name as eight hex bytes, highest first, joined by colons. The number
// arrives signed; the cast keeps its bits, so -1 gives "ff:ff:ff:ff:ff:ff:ff:ff".
std::string wwn(int64_t n) {
  auto u = static_cast<uint64_t>(n);
  std::string out;
  // The shift goes from 56 bits down to 0, and the colon is written ahead of each byte except the
  // first.
  for (int i = 7; i >= 0; --i) {
    if (i != 7) out += ':';
    out += fmt::format("{:02x}", static_cast<unsigned>((u >> (i * 8)) & 0xff));
  }
  return out;
}

// Lists the adapters in the order given. The xsi type of an element decides both its Type label
// and which property supplies its WWN.
std::vector<inventory::HBA> hbas(pugi::xml_node adapters) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"HostFibreChannelHba", "Fibre Channel"},
      {"HostFibreChannelOverEthernetHba", "FCoE"},
      {"HostInternetScsiHba", "iSCSI"},
      {"HostSerialAttachedHba", "SAS"},
      {"HostParallelScsiHba", "SCSI"},
      {"HostBlockHba", "Block"},
      {"HostPcieHba", "PCIe"},
      {"HostTcpHba", "NVMe/TCP"},
      {"HostRdmaHba", "RDMA"}};
  std::vector<inventory::HBA> out;
  for (auto a : elements(adapters)) {
    inventory::HBA h;
    h.Device = str(a, "device");
    h.Model = str(a, "model");
    h.Driver = str(a, "driver");
    h.Status = str(a, "status");
    std::string cls(xml::xsiType(a));
    auto t = types.find(cls);
    h.Type = t != types.end() ? t->second : "Other";
    // The identifier differs by class: Fibre Channel and FCoE give a number that wwn() formats,
    // while iSCSI and SAS give text that is used as it is. Other classes leave WWN at its default.
    if (cls == "HostFibreChannelHba" || cls == "HostFibreChannelOverEthernetHba")
      h.WWN = wwn(num(a, "portWorldWideName"));
    else if (cls == "HostInternetScsiHba")
      h.WWN = str(a, "iScsiName");
    else if (cls == "HostSerialAttachedHba")
      h.WWN = str(a, "nodeWorldWideName");
    out.push_back(std::move(h));
  }
  return out;
}

// Joins path states to datastores in three steps: the lun key of a multipath entry leads to a
// scsiLun, its canonicalName leads into lunDS, and that gives the datastore. An entry that fails a
// step is dropped, so the result covers only LUNs behind a known VMFS extent. addDatastores()
// fills lunDS and must have run before.
std::vector<inventory::Multipath> multipaths(pugi::xml_node storage,
                                             const std::unordered_map<std::string, std::string>& lunDS) {
  std::vector<inventory::Multipath> out;
  pugi::xml_node mp = child(storage, "multipathInfo");
  if (!mp) return out;
  std::unordered_map<std::string, std::string> canonical;
  for (auto l : children(storage, "scsiLun")) canonical[str(l, "key")] = str(l, "canonicalName");
  for (auto u : children(mp, "lun")) {
    auto cn = canonical.find(str(u, "lun"));
    if (cn == canonical.end()) continue;
    auto ds = lunDS.find(cn->second);
    if (ds == lunDS.end()) continue;
    inventory::Multipath m;
    m.Datastore = ds->second;
    m.LUN = cn->second;
    m.Policy = str(u, "policy.policy");
    // Paths counts every path, whatever its state. States active, active, standby and dead give
    // Paths 4, Active 2 and Dead 1.
    for (auto p : children(u, "path")) {
      m.Paths++;
      std::string st = str(p, "state");
      if (st == "active") m.Active++;
      if (st == "dead") m.Dead++;
    }
    out.push_back(std::move(m));
  }
  // Stable, so that several LUNs of one datastore keep the order in which the server listed them.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Datastore < b.Datastore; });
  return out;
}

// Builds one inventory host from its retrieved properties. It only reads the collector's lookup
// maps (clusters, clusterRefs, dvpgName, lunDS), so they must be filled first; a missing entry
// leaves the field at its default and raises no error.
inventory::Host Collector::host(const ObjectContent& o) const {
  inventory::Host h;
  h.Name = str(o.get("name"));
  h.MoRef = o.obj.value;
  if (auto it = clusters.find(h.MoRef); it != clusters.end()) h.Cluster = it->second;
  if (auto it = clusterRefs.find(h.MoRef); it != clusterRefs.end()) h.ClusterMoRef = it->second;
  h.ConnectionState = str(o.get("runtime.connectionState"));
  h.PowerState = str(o.get("runtime.powerState"));
  h.InMaintenance = flag(o.get("runtime.inMaintenanceMode"));
  h.BootTime = xml::time(o.get("runtime.bootTime"));
  h.VMCount = static_cast<int64_t>(elements(o.get("vm")).size());
  h.CPUUsageMHz = num(o.get("summary.quickStats.overallCpuUsage"));
  h.MemUsageMB = num(o.get("summary.quickStats.overallMemoryUsage"));
  if (pugi::xml_node hw = o.get("summary.hardware")) {
    h.Vendor = str(hw, "vendor");
    h.Model = str(hw, "model");
    h.CPUModel = str(hw, "cpuModel");
    h.CPUSockets = num(hw, "numCpuPkgs");
    h.CPUCores = num(hw, "numCpuCores");
    h.CPUThreads = num(hw, "numCpuThreads");
    h.CPUMHz = num(hw, "cpuMhz");
    h.MemoryBytes = num(hw, "memorySize");
  }
  if (pugi::xml_node p = o.get("summary.config.product")) {
    h.Version = str(p, "version");
    h.Build = str(p, "build");
    h.FullName = str(p, "fullName");
  }
  h.Serial = str(o.get("hardware.systemInfo"), "serialNumber");
  if (pugi::xml_node b = o.get("hardware.biosInfo")) {
    h.BIOSVersion = str(b, "biosVersion");
    h.BIOSDate = xml::time(child(b, "releaseDate"));
  }
  // The list is marked filled only when the property came back, which sets an empty server list
  // apart from one that was never returned. DNS below follows the same rule.
  if (pugi::xml_node ntp = o.get("config.dateTimeInfo.ntpConfig")) {
    h.NTPServers = xml::strs(ntp, "server");
    h.NTPServers.markFilled();
  }
  if (pugi::xml_node dns = o.get("config.network.dnsConfig")) {
    h.DNSServers = xml::strs(dns, "address");
    h.DNSServers.markFilled();
  }
  HostProps n;
  n.pnic = o.get("config.network.pnic");
  n.vswitch = o.get("config.network.vswitch");
  n.proxySwitch = o.get("config.network.proxySwitch");
  n.portgroup = o.get("config.network.portgroup");
  n.vnic = o.get("config.network.vnic");
  // One returned sub-path is enough to fill and mark all four network lists; with none, they stay
  // unmarked.
  n.network = n.pnic || n.vswitch || n.proxySwitch || n.portgroup || n.vnic;
  if (n.network) hostNetwork(h, n, o.get("config.virtualNicManagerInfo"), dvpgName);

  pugi::xml_node adapters = o.get("config.storageDevice.hostBusAdapter");
  pugi::xml_node luns = o.get("config.storageDevice.scsiLun");
  pugi::xml_node mpi = o.get("config.storageDevice.multipathInfo");
  if (adapters || luns || mpi) {
    h.HBAs = hbas(adapters);
    h.HBAs.markFilled();
    // multipaths() reads a storage-device tree; rebuild one from the sub-paths.
    pugi::xml_document tree;
    // The copies belong to this temporary document, so the retrieved nodes stay untouched. It has
    // to live until multipaths() returns.
    pugi::xml_node sd = tree.append_child("storageDevice");
    // The array elements are renamed because multipaths() finds LUNs by the child name scsiLun.
    for (auto l : elements(luns)) sd.append_copy(l).set_name("scsiLun");
    if (mpi) sd.append_copy(mpi).set_name("multipathInfo");
    h.Multipaths = multipaths(sd, lunDS);
    h.Multipaths.markFilled();
  }
  return h;
}

// Converts hosts page by page as they arrive. If a later page fails, the hosts already added stay
// in the list, but it is not marked filled and the error is returned.
base::Status Collector::collectHosts(const base::Context& ctx) {
  auto r = retrievePages(ctx, "HostSystem", kHostPaths, [&](const Page& p) {
    for (auto& o : p.objects) inv.Hosts.push_back(host(o));
  });
  if (r) inv.Hosts.markFilled();
  return r;
}

}  // namespace km::vsphere

// Clusters, datastores, distributed switches and port groups, resource pools
// and licences: one retrieval each through the view.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "vsphere/collect.hpp"
#include "vsphere/xml.hpp"

namespace km::vsphere {

using xml::child;
using xml::flag;
using xml::num;
using xml::str;

// Takes the datastore name out of a path such as "[ds1] vm/vm.vmdk", which gives "ds1". The name
// ends at the first closing bracket. A path without a leading "[" or without any "]" gives an
// empty string.
std::string dsFromPath(std::string_view p) {
  if (!p.starts_with("[")) return {};
  auto i = p.find(']');
  if (i == std::string_view::npos || i < 1) return {};
  return std::string(p.substr(1, i - 1));
}

// The number is shown only for the custom level, where the level alone says nothing: 3000 custom
// shares give "custom (3000)". A null node gives an empty string.
std::string sharesText(pugi::xml_node shares) {
  if (!shares) return {};
  std::string level = str(shares, "level");
  if (level == "custom") return fmt::format("custom ({})", num(shares, "shares"));
  return level;
}

// Keeps the last five characters and hides the rest behind a fixed run of dots, which does not
// give away the length. A key of five characters or fewer becomes dots only, since its ending
// would be the whole key.
std::string maskKey(std::string_view key) {
  const std::string dots = "\u2022\u2022\u2022\u2022\u2022";
  if (key.size() <= 5) return dots;
  return dots + "-" + std::string(key.substr(key.size() - 5));
}

// The xsi type decides how the VLAN setting is read. A trunk with ranges 1 to 1 and 10 to 20 gives
// "Trunk 1,10-20". A null node or an unknown type gives an empty string.
std::string vlanString(pugi::xml_node vlan) {
  if (!vlan) return {};
  std::string_view t = xml::xsiType(vlan);
  if (t == "VmwareDistributedVirtualSwitchVlanIdSpec") return std::to_string(num(vlan, "vlanId"));
  if (t == "VmwareDistributedVirtualSwitchTrunkVlanSpec") {
    std::string out = "Trunk ";
    bool first = true;
    for (auto r : xml::children(vlan, "vlanId")) {
      if (!first) out += ',';
      first = false;
      int64_t a = num(r, "start"), b = num(r, "end");
      out += a == b ? std::to_string(a) : fmt::format("{}-{}", a, b);
    }
    return out;
  }
  if (t == "VmwareDistributedVirtualSwitchPvlanSpec") return fmt::format("PVLAN {}", num(vlan, "pvlanId"));
  return {};
}

// Retrieval and conversion are split here, as in the collect methods for datastores, switches,
// port groups and pools. A failed retrieval returns before the add step, so the list is not marked
// filled.
base::Status Collector::collectClusters(const base::Context& ctx) {
  auto page = retrieveAll(ctx, {{"ClusterComputeResource", {"name", "configurationEx", "summary"}}});
  if (!page) return base::fail(page.error());
  addClusters(page->objects);
  return {};
}

void Collector::addClusters(const std::vector<ObjectContent>& objs) {
  for (auto& o : objs) {
    inventory::Cluster cl;
    cl.Name = str(o.get("name"));
    cl.MoRef = o.obj.value;
    pugi::xml_node cfg = o.get("configurationEx");
    // The HA and DRS settings are read from this type only; with another one they keep their
    // defaults.
    if (cfg && xml::xsiType(cfg) == "ClusterConfigInfoEx") {
      cl.HAEnabled = flag(cfg, "dasConfig.enabled");
      cl.AdmissionCtrl = flag(cfg, "dasConfig.admissionControlEnabled");
      cl.DRSEnabled = flag(cfg, "drsConfig.enabled");
      cl.DRSBehavior = str(cfg, "drsConfig.defaultVmBehavior");
    }
    pugi::xml_node s = o.get("summary");
    // A summary that carries no xsi type is accepted as a cluster summary; one with a different
    // type is ignored.
    if (s && (xml::xsiType(s) == "ClusterComputeResourceSummary" || xml::xsiType(s).empty())) {
      cl.EVCMode = str(s, "currentEVCModeKey");
      cl.Hosts = num(s, "numHosts");
      cl.EffectiveHosts = num(s, "numEffectiveHosts");
      cl.TotalCPUMHz = num(s, "totalCpu");
      cl.TotalMemBytes = num(s, "totalMemory");
      cl.CPUCores = num(s, "numCpuCores");
    }
    inv.Clusters.push_back(std::move(cl));
  }
  inv.Clusters.markFilled();
}

base::Status Collector::collectDatastores(const base::Context& ctx) {
  auto page = retrieveAll(ctx, {{"Datastore", {"name", "summary", "info", "host", "vm", "browser"}}});
  if (!page) return base::fail(page.error());
  addDatastores(page->objects);
  return {};
}

// Besides the inventory list this fills lunDS for multipaths(), dsNames, and the browse queue.
// Host names come from entities, which must be filled beforehand.
void Collector::addDatastores(const std::vector<ObjectContent>& objs) {
  static const std::map<std::string, std::string, std::less<>> typeNames = {
      {"NFS", "NFS 3"}, {"NFS41", "NFS 4.1"}, {"vsan", "vSAN"}, {"VVOL", "vVols"}, {"PMEM", "PMem"}};
  for (auto& o : objs) {
    inventory::Datastore d;
    d.Name = str(o.get("name"));
    d.MoRef = o.obj.value;
    pugi::xml_node s = o.get("summary");
    // The server's own type is kept apart from the display type, because the browse entry below
    // needs the raw value.
    std::string raw = str(s, "type");
    auto tn = typeNames.find(raw);
    d.Type = tn != typeNames.end() ? tn->second : raw;
    d.URL = str(s, "url");
    d.CapacityBytes = num(s, "capacity");
    d.FreeBytes = num(s, "freeSpace");
    d.UncommittedBytes = num(s, "uncommitted");
    d.Accessible = flag(s, "accessible");
    d.MaintenanceMode = str(s, "maintenanceMode");
    d.VMCount = static_cast<int64_t>(xml::elements(o.get("vm")).size());
    pugi::xml_node info = o.get("info");
    if (info && xml::xsiType(info) == "VmfsDatastoreInfo") {
      if (pugi::xml_node vol = child(info, "vmfs")) {
        // For VMFS the label is rebuilt with the major version, so version 6 gives "VMFS 6".
        d.Type = fmt::format("VMFS {}", num(vol, "majorVersion"));
        for (auto ext : xml::children(vol, "extent")) {
          std::string disk = str(ext, "diskName");
          // Written before the disk name is moved away on the next line. All extents of a
          // datastore point to the same name, so a LUN is found whichever extent it backs.
          lunDS[disk] = d.Name;
          d.Extents.push_back(std::move(disk));
        }
      }
    }
    for (auto m : xml::elements(o.get("host"))) {
      auto it = entities.find(moref(child(m, "key")).value);
      // An unresolved host adds an empty name, so the length of the list still equals the number
      // of mounts. Sorting puts such blanks first.
      d.Hosts.push_back(it != entities.end() ? it->second.name : std::string());
    }
    std::sort(d.Hosts.begin(), d.Hosts.end());
    d.Hosts.markFilled();
    dsNames[d.MoRef] = d.Name;
    // Only accessible datastores are queued for browsing. This has to come before d is moved into
    // the inventory.
    if (d.Accessible) browse.push_back(DatastoreBrowse{d.Name, raw, moref(o.get("browser"))});
    inv.Datastores.push_back(std::move(d));
  }
  inv.Datastores.markFilled();
}

base::Status Collector::collectDVS(const base::Context& ctx) {
  auto page = retrieveAll(ctx, {{"DistributedVirtualSwitch", {"name", "config"}}});
  if (!page) return base::fail(page.error());
  addDVS(page->objects);
  return {};
}

// Must run before addDVPortGroups(), which looks switch names up in dvsNames and writes its counts
// into inv.DVSwitches. The name is recorded even when a switch has no config.
void Collector::addDVS(const std::vector<ObjectContent>& objs) {
  for (auto& o : objs) {
    inventory::DVSwitch sw;
    sw.Name = str(o.get("name"));
    dvsNames[o.obj.value] = sw.Name;
    if (pugi::xml_node cfg = o.get("config")) {
      sw.Version = str(cfg, "productInfo.version");
      sw.Vendor = str(cfg, "productInfo.vendor");
      sw.Hosts = static_cast<int64_t>(xml::children(cfg, "host").size());
      sw.Ports = num(cfg, "numPorts");
      sw.NIOC = flag(cfg, "networkResourceManagementEnabled");
      pugi::xml_node up = child(cfg, "uplinkPortPolicy");
      // Uplinks are counted from the list of names, which only this policy type has.
      if (up && xml::xsiType(up) == "DVSNameArrayUplinkPortPolicy")
        sw.Uplinks = static_cast<int64_t>(xml::children(up, "uplinkPortName").size());
      if (xml::xsiType(cfg) == "VMwareDVSConfigInfo") sw.MTU = num(cfg, "maxMtu");
    }
    inv.DVSwitches.push_back(std::move(sw));
  }
  inv.DVSwitches.markFilled();
}

base::Status Collector::collectDVPortGroups(const base::Context& ctx) {
  auto page = retrieveAll(ctx, {{"DistributedVirtualPortgroup", {"name", "key", "config"}}});
  if (!page) return base::fail(page.error());
  addDVPortGroups(page->objects);
  return {};
}

// Runs after addDVS() and before the hosts are converted, because dvpgName, filled here, gives
// VMkernel adapters their port group names.
void Collector::addDVPortGroups(const std::vector<ObjectContent>& objs) {
  static const std::map<std::string, std::string, std::less<>> binding = {
      {"earlyBinding", "Static"}, {"lateBinding", "Dynamic"}, {"ephemeral", "Ephemeral"}};
  static const std::map<std::string, std::string, std::less<>> teaming = {
      {"loadbalance_srcid", "Route based on originating virtual port"},
      {"loadbalance_srcmac", "Route based on source MAC hash"},
      {"loadbalance_ip", "Route based on IP hash"},
      {"loadbalance_loadbased", "Route based on physical NIC load"},
      {"failover_explicit", "Use explicit failover order"}};
  std::map<std::string, int64_t> counts;
  for (auto& o : objs) {
    std::string name = str(o.get("name"));
    pugi::xml_node cfg = o.get("config");
    std::string key = str(o.get("key"));
    // The key inside config stands in when the top-level property is empty.
    if (key.empty()) key = str(cfg, "key");
    dvpgName[key] = name;
    // Uplink groups are neither listed nor counted, but their name has already gone into dvpgName,
    // so a lookup by key still finds them.
    if (flag(cfg, "uplink")) continue;
    inventory::DVPortGroup pg;
    pg.Name = name;
    pg.Ports = num(cfg, "numPorts");
    // Unlike the datastore types, an unknown binding or teaming value is not passed through; the
    // field keeps its default.
    if (auto b = binding.find(str(cfg, "type")); b != binding.end()) pg.Binding = b->second;
    if (auto sw = dvsNames.find(str(cfg, "distributedVirtualSwitch")); sw != dvsNames.end())
      pg.Switch = sw->second;
    pugi::xml_node port = child(cfg, "defaultPortConfig");
    if (port && xml::xsiType(port) == "VMwareDVSPortSetting") {
      pugi::xml_node vlan = child(port, "vlan");
      pugi::xml_node policy = xml::path(port, "uplinkTeamingPolicy.policy");
      if (vlan) pg.VLAN = vlanString(vlan);
      if (policy)
        if (auto t = teaming.find(str(child(policy, "value"))); t != teaming.end()) pg.Teaming = t->second;
    }
    counts[pg.Switch]++;
    inv.DVPortGroups.push_back(std::move(pg));
  }
  inv.DVPortGroups.markFilled();
  // Runs once all groups are counted. A switch without listed port groups gets an explicit 0.
  for (auto& sw : inv.DVSwitches) {
    auto it = counts.find(sw.Name);
    sw.PortGroups = it != counts.end() ? it->second : 0;
  }
}

base::Status Collector::collectPools(const base::Context& ctx) {
  auto page = retrieveAll(ctx, {{"ResourcePool", {"name", "config", "parent", "owner", "vm"}}});
  if (!page) return base::fail(page.error());
  addPools(page->objects);
  return {};
}

// Works in two passes, because a parent can come later in objs than its child. byRef points into
// objs and is valid only during this call. A path is stored in pools for every object, but only
// those whose parent is itself a pool or vApp reach the inventory, which leaves out root pools.
void Collector::addPools(const std::vector<ObjectContent>& objs) {
  std::unordered_map<std::string, const ObjectContent*> byRef;
  for (auto& o : objs) byRef[o.obj.value] = &o;
  auto isPool = [](const std::string& t) { return t == "ResourcePool" || t == "VirtualApp"; };
  for (auto& o : objs) {
    MoRef parent = moref(o.get("parent"));
    std::vector<std::string> names;
    const ObjectContent* cur = &o;
    // Climbs from the pool to the root, collecting names from the bottom up. For Web under Prod
    // under the root pool Resources of cluster C1, names becomes Web, Prod, and the reversed join
    // below gives "C1/Prod/Web". The cap of 64 steps ends the climb even if parents form a loop.
    for (int i = 0; i < 64 && cur; ++i) {
      MoRef p = moref(cur->get("parent"));
      if (!isPool(p.type)) {
        // The root pool's name is left out of its descendants' paths and used only when the root
        // itself is the object, giving "C1/Resources".
        if (cur == &o) names.push_back(str(o.get("name")));
        break;
      }
      names.push_back(str(cur->get("name")));
      auto it = byRef.find(p.value);
      // A parent that was not retrieved ends the climb, and the path keeps the names found so far.
      cur = it != byRef.end() ? it->second : nullptr;
    }
    std::string owner;
    if (auto it = entities.find(moref(o.get("owner")).value); it != entities.end()) owner = it->second.name;
    std::string path = owner;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
    pools[o.obj.value] = path;
    if (!isPool(parent.type)) continue;
    inventory::ResourcePool rp;
    rp.Name = str(o.get("name"));
    rp.Path = path;
    rp.Cluster = owner;
    pugi::xml_node cfg = o.get("config");
    pugi::xml_node cpu = child(cfg, "cpuAllocation"), mem = child(cfg, "memoryAllocation");
    rp.CPUShares = sharesText(child(cpu, "shares"));
    rp.CPUReservationMHz = num(cpu, "reservation");
    // An absent limit is read as -1, the value vSphere uses for unlimited, so it cannot be taken
    // for a limit of zero.
    rp.CPULimitMHz = num(cpu, "limit", -1);
    rp.CPUExpandable = flag(cpu, "expandableReservation");
    rp.MemShares = sharesText(child(mem, "shares"));
    rp.MemReservationMB = num(mem, "reservation");
    rp.MemLimitMB = num(mem, "limit", -1);
    rp.MemExpandable = flag(mem, "expandableReservation");
    rp.VMs = static_cast<int64_t>(xml::elements(o.get("vm")).size());
    inv.ResourcePools.push_back(std::move(rp));
  }
  inv.ResourcePools.markFilled();
}

base::Status Collector::collectLicenses(const base::Context& ctx) {
  const ServiceContent& sc = c->content();
  // A server that names no licence manager counts as having no licences: the list is marked filled
  // and the call succeeds.
  if (sc.licenseManager.empty()) {
    inv.Licenses.markFilled();
    return {};
  }
  std::string b = "<RetrievePropertiesEx xmlns=\"urn:vim25\">" + morefXML("_this", sc.propertyCollector) +
                  "<specSet><propSet><type>LicenseManager</type><pathSet>licenses</pathSet></propSet>"
                  "<objectSet>" +
                  morefXML("obj", sc.licenseManager) +
                  "<skip>false</skip></objectSet></specSet><options/>"
                  "</RetrievePropertiesEx>";
  auto r = c->call(ctx, b);
  if (!r) return base::fail(r.error());
  // Checked before decoding, so that a property the server could not deliver ends in an error and
  // not in an empty licence list.
  if (auto m = missingProperties(r->returnval()); !m) return m;
  // A pugi node is only a handle into its document, so addLicenses() has to run while the response
  // r is still alive.
  pugi::xml_node licenses;
  for (auto& o : decodeObjects(r->returnval(), nullptr))
    if (auto v = o.get("licenses")) licenses = v;
  addLicenses(licenses);
  return {};
}

void Collector::addLicenses(pugi::xml_node licenses) {
  for (auto l : xml::elements(licenses)) {
    inventory::License lic;
    lic.Name = str(l, "name");
    lic.EditionKey = str(l, "editionKey");
    lic.Used = num(l, "used");
    lic.Total = num(l, "total");
    lic.CostUnit = str(l, "costUnit");
    for (auto p : xml::children(l, "properties")) {
      // The expiry date sits among general key and value pairs. It is taken only when the value is
      // typed dateTime; otherwise Expires keeps its default.
      if (str(p, "key") != "expirationDate") continue;
      pugi::xml_node v = child(p, "value");
      if (xml::xsiType(v) == "dateTime") lic.Expires = xml::time(v);
    }
    // Only the masked form goes into the inventory; the full key is not stored.
    lic.MaskedKey = maskKey(xml::str(child(l, "licenseKey")));
    inv.Licenses.push_back(std::move(lic));
  }
  inv.Licenses.markFilled();
}

}  // namespace km::vsphere

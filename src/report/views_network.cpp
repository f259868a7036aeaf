// Network views. Rows come in inventory order (per-host lists: host order,
// then the host's own order); cells borrow the inventory's strings, which the
// index keeps alive.
#include "report/views_network.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/builders.hpp"
#include "report/details.hpp"
#include "report/format.hpp"

namespace km::report {

using inventory::DVPortGroup;
using inventory::DVSwitch;
using inventory::Host;
using inventory::HostNIC;
using inventory::NIC;
using inventory::PortGroup;
using inventory::VM;
using inventory::VMKernel;
using inventory::VSwitch;

const std::string* firstIPv4(std::span<const std::string> ips) {
  for (const std::string& ip : ips)
    if (std::count(ip.begin(), ip.end(), '.') == 3) return &ip;
  return nullptr;
}

namespace {

std::string_view acceptText(bool allowed) { return allowed ? "Accept" : "Reject"; }

// Allowing a security exception is worth a look; rejecting it is the default.
Cell policyCell(bool allowed) {
  return allowed ? litCell("Accept", Tone::Warn) : litCell("Reject", Tone::Ok);
}

// The joined list is a new text, not one of the inventory's strings, so it goes through textCell
// rather than refCell.
Cell joinedCell(std::span<const std::string> items) { return textCell(joined(items)); }

std::string dec(int64_t n) { return std::to_string(n); }

// ---- Details ---------------------------------------------------------------

std::vector<Section> vswitchDetail(const Host& h, const VSwitch& sw) {
  Section general;
  general.Title = "Switch";
  general.Fields = {
      field("Host", h.Name),
      field("Ports", dec(sw.Ports)),
      field("MTU", dec(sw.MTU)),
      field("Uplinks", joined(sw.Uplinks)),
      field("Promiscuous mode", acceptText(sw.Promiscuous)),
      field("MAC address changes", acceptText(sw.MACChanges)),
      field("Forged transmits", acceptText(sw.ForgedTransmits)),
  };
  Section groups;
  groups.Title = "Port groups";
  groups.Columns = {"Port group", "VLAN", "Active uplinks"};
  groups.Empty = "No port groups";
  for (const PortGroup& pg : h.PortGroups) {
    // Port groups hang off the host, not the switch, and refer to their switch by name. The match
    // stays within this one host, so a switch of the same name elsewhere adds nothing.
    if (pg.Switch != sw.Name) continue;
    groups.Rows.push_back({textCell(pg.Name), intCell(pg.VLAN), joinedCell(pg.ActiveUplinks)});
  }
  // Sections are moved in one by one because a braced initializer list would copy them, rows
  // included.
  std::vector<Section> out;
  out.push_back(std::move(general));
  out.push_back(std::move(groups));
  return out;
}

std::vector<Section> portGroupDetail(const Index& ix, const Host& h, const PortGroup& pg) {
  Section general;
  general.Title = "Port group";
  general.Fields = {
      field("Host", h.Name),
      field("Switch", pg.Switch),
      field("VLAN", dec(pg.VLAN)),
      field("Active uplinks", joined(pg.ActiveUplinks)),
  };
  std::vector<Section> out;
  out.push_back(std::move(general));
  // The lookup takes the origin and the network's name but not the host, so it cannot tell apart
  // groups of the same name on two hosts of one origin.
  out.push_back(vmListSection("Connected VMs", ix.vmsByNetwork(h.Origin, pg.Name), "No VMs on this network"));
  return out;
}

std::vector<Section> dvSwitchDetail(const Index& ix, const DVSwitch& sw) {
  Section general;
  general.Title = "Switch";
  general.Fields = {
      field("Vendor", sw.Vendor),
      field("Version", sw.Version),
      field("Member hosts", dec(sw.Hosts)),
      field("Max MTU", dec(sw.MTU)),
      field("Uplinks per host", dec(sw.Uplinks)),
      field("Ports", dec(sw.Ports)),
      field("Network I/O Control", enabledText(sw.NIOC)),
  };
  Section groups;
  groups.Title = "Port groups";
  groups.Columns = {"Port group", "VLAN", "Ports"};
  groups.Empty = "No port groups";
  // Origin and name together pick the switch, since two origins may each have a switch of the same
  // name. A distributed group's VLAN is kept as text, hence textCell where standard groups use
  // intCell.
  for (const DVPortGroup* pg : ix.portGroupsBySwitch(sw.Origin, sw.Name))
    groups.Rows.push_back({textCell(pg->Name), textCell(pg->VLAN), intCell(pg->Ports)});
  std::vector<Section> out;
  out.push_back(std::move(general));
  out.push_back(std::move(groups));
  return out;
}

std::vector<Section> dvPortDetail(const Index& ix, const DVPortGroup& pg) {
  Section general;
  general.Title = "Port group";
  general.Fields = {
      field("Switch", pg.Switch),        field("VLAN", pg.VLAN),       field("Ports", dec(pg.Ports)),
      field("Port binding", pg.Binding), field("Teaming", pg.Teaming),
  };
  std::vector<Section> out;
  out.push_back(std::move(general));
  out.push_back(
      vmListSection("Connected VMs", ix.vmsByNetwork(pg.Origin, pg.Name), "No VMs on this port group"));
  return out;
}

std::vector<Section> vmkDetail(const Index& ix, const Host& h, const VMKernel& k) {
  Section adapter;
  adapter.Title = "VMkernel adapter";
  adapter.Fields = {
      field("Host", h.Name),
      field("Device", k.Device),
      field("Port group", k.PortGroup),
      field("IP address", k.IP),
      field("Netmask", k.Netmask),
      field("MAC", k.MAC),
      field("MTU", dec(k.MTU)),
      field("Services", joined(k.Services)),
  };
  // The host's own sections follow the adapter's, so one row shows both the adapter and the
  // machine it belongs to.
  std::vector<Section> host = leadingSection(hostDetail(ix, h), "VMkernel adapters");
  std::vector<Section> out;
  out.reserve(host.size() + 1);
  out.push_back(std::move(adapter));
  for (Section& s : host) out.push_back(std::move(s));
  return out;
}

// Per port group name: the first VLAN id seen and whether another id occurs
// anywhere else. Names are compared across every host of the inventory,
// whatever its cluster or origin: a mismatch breaks vMotion between them.
struct VLANSeen {
  int64_t first = 0;
  // Once set it stays set, even if later hosts agree with `first` again.
  bool differs = false;
};

// The keys are views of the port groups' names, so the map must not outlive the inventory. Ids 10,
// 10 and 20 under one name give first = 10 and differs = true.
std::unordered_map<std::string_view, VLANSeen> vlansByName(const inventory::Inventory& inv) {
  std::unordered_map<std::string_view, VLANSeen> seen;
  for (const Host& h : inv.Hosts) {
    for (const PortGroup& pg : h.PortGroups) {
      // try_emplace leaves an existing entry alone, so `first` keeps the id seen first. Comparing
      // with that one id is enough: if none differs from it, all are equal.
      auto [it, inserted] = seen.try_emplace(pg.Name, VLANSeen{pg.VLAN, false});
      if (!inserted && it->second.first != pg.VLAN) it->second.differs = true;
    }
  }
  return seen;
}

Cell duplexCell(const HostNIC& n) {
  // Speed is tested first, so a NIC with speed 0 shows a dash whatever its Duplex flag says.
  if (n.SpeedMbps == 0) return litCell("\u2014");
  return n.Duplex ? litCell("Full") : litCell("Half");
}

}  // namespace

// One row per adapter: a VM without adapters gives none, and templates are skipped. The detail is
// the VM's, asked for with the "Network adapters" title.
std::vector<Row> nicRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    for (const NIC& n : vm.NICs) {
      Cell type = refCell(n.Type);
      // Legacy emulated adapters; the test is case-sensitive on purpose.
      if (n.Type.starts_with("E1000")) type.setTone(Tone::Warn);
      // Points into n.IPs, which belongs to the inventory, so the cell below may borrow it; a
      // local copy would dangle.
      const std::string* ip = firstIPv4(n.IPs);
      rows.push_back(Row{{refCell(vm.Name), refCell(n.Label), std::move(type), refCell(n.Network),
                          refCell(n.MAC), n.Connected ? litCell("Yes", Tone::Ok) : litCell("No", Tone::Muted),
                          ip ? refCell(*ip) : litCell("\u2014")},
                         vmDetailFn(ix, vm, "Network adapters")});
    }
  });
}

// One row per switch and host, so a name used on several hosts appears once for each. The loops
// take references because the cells borrow from the inventory's own objects; loop copies would be
// gone by the time they are read.
std::vector<Row> vswitchRows(const Index& ix) {
  std::vector<Row> rows;
  for (const Host& h : ix.inventory().Hosts) {
    for (const VSwitch& sw : h.VSwitches) {
      rows.push_back(
          Row{{refCell(h.Name), refCell(sw.Name), intCell(sw.Ports), intCell(sw.MTU), joinedCell(sw.Uplinks),
               policyCell(sw.Promiscuous), policyCell(sw.MACChanges), policyCell(sw.ForgedTransmits)},
              DetailFn::of<&vswitchDetail>(h, sw)});
    }
  }
  return rows;
}

std::vector<Row> portGroupRows(const Index& ix) {
  // Built over all hosts before the first row, because an id may clash only with one on a later
  // host. Hosts with VLAN 10 and 20 under one name are both marked, the first included.
  const auto vlans = vlansByName(ix.inventory());
  std::vector<Row> rows;
  for (const Host& h : ix.inventory().Hosts) {
    for (const PortGroup& pg : h.PortGroups) {
      Cell vlan = intCell(pg.VLAN);
      if (auto it = vlans.find(pg.Name); it != vlans.end() && it->second.differs) {
        // The text says so; the number stays the id for sorting.
        Cell marked = ownCell(std::to_string(pg.VLAN) + " (differs across hosts)", Tone::Warn);
        marked.setNum(static_cast<double>(pg.VLAN), UnitCount);
        vlan = std::move(marked);
      }
      rows.push_back(Row{{refCell(h.Name), refCell(pg.Name), refCell(pg.Switch), std::move(vlan),
                          joinedCell(pg.ActiveUplinks)},
                         DetailFn::of<&portGroupDetail>(ix, h, pg)});
    }
  }
  return rows;
}

// The port group column shows the count stored on the switch, while dvSwitchDetail lists the
// groups found through the index; the two come from separate data.
std::vector<Row> dvSwitchRows(const Index& ix) {
  std::vector<Row> rows;
  for (const DVSwitch& sw : ix.inventory().DVSwitches) {
    rows.push_back(Row{
        {refCell(sw.Name), refCell(sw.Version), intCell(sw.Hosts), intCell(sw.MTU), intCell(sw.Uplinks),
         sw.NIOC ? litCell("Enabled", Tone::Ok) : litCell("Disabled", Tone::Muted), intCell(sw.PortGroups)},
        DetailFn::of<&dvSwitchDetail>(ix, sw)});
  }
  return rows;
}

// Unlike portGroupRows this compares no VLANs: a distributed group is an inventory entry of its
// own, not one nested under each host.
std::vector<Row> dvPortRows(const Index& ix) {
  std::vector<Row> rows;
  for (const DVPortGroup& pg : ix.inventory().DVPortGroups) {
    rows.push_back(Row{{refCell(pg.Name), refCell(pg.Switch), refCell(pg.VLAN), intCell(pg.Ports),
                        refCell(pg.Binding), refCell(pg.Teaming)},
                       DetailFn::of<&dvPortDetail>(ix, pg)});
  }
  return rows;
}

std::vector<Row> vmkRows(const Index& ix) {
  std::vector<Row> rows;
  for (const Host& h : ix.inventory().Hosts) {
    for (const VMKernel& k : h.VMKernels) {
      rows.push_back(Row{{refCell(h.Name), refCell(k.Device), refCell(k.PortGroup), refCell(k.IP),
                          joinedCell(k.Services), intCell(k.MTU)},
                         DetailFn::of<&vmkDetail>(ix, h, k)});
    }
  }
  return rows;
}

// There is no detail for a single NIC: each row opens its host's, with the title "Physical NICs"
// passed along, so all NICs of a host lead to the same content.
std::vector<Row> hostNICRows(const Index& ix) {
  std::vector<Row> rows;
  for (const Host& h : ix.inventory().Hosts) {
    for (const HostNIC& n : h.NICs) {
      rows.push_back(Row{{refCell(h.Name), refCell(n.Device), refCell(n.Driver), nicSpeedCell(n),
                          duplexCell(n), refCell(n.Switch), refCell(n.MAC)},
                         hostDetailFn(ix, h, "Physical NICs")});
    }
  }
  return rows;
}

}  // namespace km::report

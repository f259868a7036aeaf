/*
 * Checks the builders for the network tables by giving them hand-made hosts, switches, port groups
 * and VMs and comparing cells and detail sections with literal values. Small factory functions
 * supply adapters and port groups with fixed defaults, and a fixture indexes the inventory, runs a
 * builder and keeps its rows. Objects are linked by name alone, so the names in a test decide
 * which VMs, port groups and switches end up together. Complete the inventory before a run, and
 * read the rows before the next one replaces them.
 */
#include "report/views_network.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "report/builders.hpp"
#include "report/index.hpp"

namespace km::report {
namespace {

using inventory::DVPortGroup;
using inventory::DVSwitch;
using inventory::Host;
using inventory::HostNIC;
using inventory::Inventory;
using inventory::NIC;
using inventory::PortGroup;
using inventory::VM;
using inventory::VSwitch;

// Expected text for a cell or field without a value.
const std::string kDash = "\u2014";

// The unnamed namespace keeps this type local, so other test sources can define a Fixture of their
// own without a clash. The rows are declared last and are therefore destroyed before the index.
struct Fixture {
  Inventory inv;
  base::Time now = base::Time::fromCivil(2024, 3, 1, 12, 0, 0);
  std::unique_ptr<Index> ix;
  std::vector<Row> rows;

  // Builds a new index on each call, so a test may change the inventory between runs. References
  // returned by earlier calls then show the new rows.
  const std::vector<Row>& run(std::vector<Row> (*builder)(const Index&)) {
    rows.clear();
    ix = std::make_unique<Index>(inv, now);
    rows = builder(*ix);
    return rows;
  }
  std::string text(size_t row, size_t col) const { return std::string(rows.at(row).Cells.at(col).text()); }
  Tone tone(size_t row, size_t col) const { return rows.at(row).Cells.at(col).tone(); }
};

// Every adapter made here is on the network "Prod", which is what ties a VM to the port group of
// that name in the detail tests.
NIC nic(std::string type, std::vector<std::string> ips = {}, bool connected = true) {
  NIC n;
  n.Label = "Network adapter 1";
  n.Type = std::move(type);
  n.Network = "Prod";
  n.MAC = "00:50:56:aa:bb:cc";
  n.Connected = connected;
  n.IPs = std::move(ips);
  return n;
}

// Without uplinks the list stays empty, which the tables show as a dash.
PortGroup portGroup(std::string name, std::string sw, int64_t vlan, std::vector<std::string> uplinks = {}) {
  PortGroup pg;
  pg.Name = std::move(name);
  pg.Switch = std::move(sw);
  pg.VLAN = vlan;
  pg.ActiveUplinks = std::move(uplinks);
  return pg;
}

// Gives null when no label matches. The result points into the section passed in, so keep that
// section in a variable while using it.
const Field* findField(const Section& s, std::string_view label) {
  for (const Field& f : s.Fields)
    if (f.Label == label) return &f;
  return nullptr;
}

TEST(FirstIPv4, ExactlyThreeDots) {
  // The IPv6 address comes first and has no dots, so it is passed over; of the two that qualify,
  // the first wins. The list is a named variable so that a pointer into it stays valid while it is
  // read.
  const std::vector<std::string> mixed = {"fe80::1", "10.0.0.5", "10.0.0.6"};
  ASSERT_NE(firstIPv4(mixed), nullptr);
  EXPECT_EQ(*firstIPv4(mixed), "10.0.0.5");
  EXPECT_EQ(firstIPv4(std::vector<std::string>{"fe80::1", "2001:db8::5"}), nullptr);
  // An IPv4-mapped IPv6 address has three dots too and counts as written.
  const std::vector<std::string> odd = {"1.2.3", "1.2.3.4.5", "::ffff:10.1.2.3"};
  ASSERT_NE(firstIPv4(odd), nullptr);
  EXPECT_EQ(*firstIPv4(odd), "::ffff:10.1.2.3");
  EXPECT_EQ(firstIPv4({}), nullptr);
}

TEST(NICRows, LegacyTypesConnectionAndIPv4) {
  Fixture f;
  VM vm;
  vm.Name = "app01";
  // Only the exact spellings E1000 and E1000e are marked as legacy. The comparison is
  // case-sensitive, so "e1000" gets no warning.
  vm.NICs = {nic("E1000e", {"fe80::1", "10.0.0.5", "10.0.0.6"}), nic("E1000"),
             nic("Vmxnet3", {"fe80::2"}, false), nic("e1000"), nic("VMXNET3")};
  // Carries the same five adapters; five rows in total show that templates are left out.
  VM tmpl = vm;
  tmpl.Name = "golden";
  tmpl.Template = true;
  f.inv.VMs = {vm, tmpl};

  const auto& rows = f.run(nicRows);
  ASSERT_EQ(rows.size(), 5u);
  const Tone typeTones[] = {Tone::Warn, Tone::Warn, Tone::None, Tone::None, Tone::None};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f.tone(i, 2), typeTones[i]) << i;
  EXPECT_EQ(f.text(0, 6), "10.0.0.5");
  EXPECT_EQ(f.text(1, 6), kDash);
  // An adapter with only IPv6 addresses shows the same dash as one with no address.
  EXPECT_EQ(f.text(2, 6), kDash);
  EXPECT_EQ(f.text(0, 5), "Yes");
  EXPECT_EQ(f.tone(0, 5), Tone::Ok);
  EXPECT_EQ(f.text(2, 5), "No");
  EXPECT_EQ(f.tone(2, 5), Tone::Muted);
  EXPECT_EQ(f.text(0, 3), "Prod");
  EXPECT_EQ(rows[0].Detail().at(0).Title, "Network adapters");
}

TEST(PortGroupRows, VLANThatDiffersAcrossHosts) {
  Fixture f;
  Host a, b, c;
  a.Name = "esx1";
  a.Cluster = "A";
  b.Name = "esx2";
  b.Cluster = "B";
  b.Origin = "vc2";  // the comparison ignores cluster and origin
  c.Name = "esx3";
  a.PortGroups = {portGroup("Prod", "vSwitch0", 10, {"vmnic0", "vmnic1"}), portGroup("Mgmt", "vSwitch0", 0)};
  // Prod has VLAN 20 here and 10 on the other two hosts. Port groups are compared by name alone,
  // so the different switch does not set this one apart.
  b.PortGroups = {portGroup("Prod", "vSwitch1", 20), portGroup("Mgmt", "vSwitch0", 0)};
  c.PortGroups = {portGroup("Prod", "vSwitch0", 10), portGroup("Backup", "vSwitch0", 30)};
  f.inv.Hosts = {a, b, c};

  const auto& rows = f.run(portGroupRows);
  ASSERT_EQ(rows.size(), 6u);
  // Rows run host by host in inventory order: 0 and 1 are esx1, 2 and 3 esx2, 4 and 5 esx3. All
  // three Prod rows are marked, including the two that agree with each other.
  EXPECT_EQ(f.text(0, 0), "esx1");
  EXPECT_EQ(f.text(0, 1), "Prod");
  EXPECT_EQ(f.text(0, 3), "10 (differs across hosts)");
  EXPECT_EQ(f.tone(0, 3), Tone::Warn);
  // The note changes the text only; the number behind the cell is still the plain VLAN id.
  EXPECT_EQ(rows[0].Cells[3].num(), 10);
  EXPECT_EQ(rows[0].Cells[3].unit(), UnitCount);
  EXPECT_EQ(f.text(0, 4), "vmnic0, vmnic1");
  EXPECT_EQ(f.text(2, 3), "20 (differs across hosts)");
  EXPECT_EQ(f.text(2, 2), "vSwitch1");
  EXPECT_EQ(f.text(4, 3), "10 (differs across hosts)");
  // The same VLAN everywhere, or one host only: the plain id.
  EXPECT_EQ(f.text(1, 3), "0");
  EXPECT_EQ(f.tone(1, 3), Tone::None);
  EXPECT_EQ(f.text(1, 4), kDash);
  EXPECT_EQ(f.text(5, 3), "30");
  EXPECT_EQ(f.tone(5, 3), Tone::None);
}

TEST(PortGroupRows, DetailListsConnectedVMs) {
  Fixture f;
  Host h;
  h.Name = "esx1";
  h.PortGroups = {portGroup("Prod", "vSwitch0", 10, {"vmnic0"}), portGroup("Empty", "vSwitch0", 5)};
  f.inv.Hosts = {h};
  VM vm;
  vm.Name = "app01";
  vm.PowerState = "poweredOn";
  vm.Host = "esx1";
  vm.NICs = {nic("VMXNET3"), nic("VMXNET3")};  // one network, listed once
  f.inv.VMs = {vm};

  const auto& rows = f.run(portGroupRows);
  auto detail = rows[0].Detail();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].Title, "Port group");
  ASSERT_EQ(detail[0].Fields.size(), 4u);
  EXPECT_EQ(findField(detail[0], "Host")->Value, "esx1");
  EXPECT_EQ(findField(detail[0], "VLAN")->Value, "10");
  EXPECT_EQ(findField(detail[0], "Active uplinks")->Value, "vmnic0");
  EXPECT_EQ(detail[1].Title, "Connected VMs");
  ASSERT_EQ(detail[1].Rows.size(), 1u);
  EXPECT_EQ(detail[1].Rows[0][0].text(), "app01");

  auto none = rows[1].Detail();
  EXPECT_TRUE(none[1].Rows.empty());
  // The section stays in place when no VM matches and carries a message instead of rows.
  EXPECT_EQ(none[1].Empty, "No VMs on this network");
}

TEST(VSwitchRows, SecurityPolicyAndDetail) {
  Fixture f;
  Host h;
  h.Name = "esx1";
  VSwitch open;
  open.Name = "vSwitch0";
  open.Ports = 128;
  open.MTU = 9000;
  open.Uplinks = {"vmnic0", "vmnic1"};
  // Turning on one policy affects its own column only: this one reads Accept with a warning, while
  // the next column stays at Reject.
  open.Promiscuous = true;
  VSwitch lone;
  lone.Name = "vSwitch1";
  lone.ForgedTransmits = true;
  h.VSwitches = {open, lone};
  // Port groups belong to a switch by name. "Other" names a switch this host does not have, so it
  // appears under neither of the two.
  h.PortGroups = {portGroup("Prod", "vSwitch0", 10, {"vmnic0"}), portGroup("Other", "vSwitch9", 1),
                  portGroup("VM Network", "vSwitch0", 0)};
  f.inv.Hosts = {h};

  const auto& rows = f.run(vswitchRows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.text(0, 2), "128");
  EXPECT_EQ(f.text(0, 3), "9000");
  EXPECT_EQ(f.text(0, 4), "vmnic0, vmnic1");
  EXPECT_EQ(f.text(0, 5), "Accept");
  EXPECT_EQ(f.tone(0, 5), Tone::Warn);
  EXPECT_EQ(f.text(0, 6), "Reject");
  EXPECT_EQ(f.tone(0, 6), Tone::Ok);
  EXPECT_EQ(f.text(1, 4), kDash);
  EXPECT_EQ(f.text(1, 7), "Accept");

  auto detail = rows[0].Detail();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].Title, "Switch");
  const Field* promisc = findField(detail[0], "Promiscuous mode");
  ASSERT_NE(promisc, nullptr);
  EXPECT_EQ(promisc->Value, "Accept");
  // The warning tone belongs to the table cell; the detail field states the same policy without a
  // tone.
  EXPECT_EQ(promisc->Tone, Tone::None);
  EXPECT_EQ(findField(detail[0], "MAC address changes")->Value, "Reject");
  EXPECT_EQ(findField(detail[0], "Uplinks")->Value, "vmnic0, vmnic1");
  EXPECT_EQ(detail[1].Title, "Port groups");
  EXPECT_EQ(detail[1].Columns, (std::vector<std::string>{"Port group", "VLAN", "Active uplinks"}));
  ASSERT_EQ(detail[1].Rows.size(), 2u);
  EXPECT_EQ(detail[1].Rows[0][0].text(), "Prod");
  EXPECT_EQ(detail[1].Rows[1][0].text(), "VM Network");
  EXPECT_EQ(detail[1].Rows[1][2].text(), kDash);

  auto lonely = rows[1].Detail();
  EXPECT_EQ(findField(lonely[0], "Uplinks")->Value, kDash);
  EXPECT_TRUE(lonely[1].Rows.empty());
  EXPECT_EQ(lonely[1].Empty, "No port groups");
}

TEST(DVSwitchAndDVPortRows, CellsAndDetails) {
  Fixture f;
  DVSwitch sw;
  sw.Name = "dvs-prod";
  sw.Version = "8.0.0";
  sw.Vendor = "VMware, Inc.";
  sw.Hosts = 4;
  sw.MTU = 9000;
  sw.Uplinks = 2;
  sw.NIOC = true;
  sw.PortGroups = 1;
  sw.Ports = 512;
  // Only the name is set, so the row shows how missing values look: a dash for the version and
  // Disabled for the unset switch.
  DVSwitch bare;
  bare.Name = "dvs-lab";
  f.inv.DVSwitches = {sw, bare};
  DVPortGroup pg;
  pg.Name = "dv-web";
  pg.Switch = "dvs-prod";
  // A distributed port group keeps its VLAN as text, so a range passes through unchanged; standard
  // port groups use a number.
  pg.VLAN = "100-110";
  pg.Ports = 64;
  pg.Binding = "Static";
  f.inv.DVPortGroups = {pg};

  const auto& rows = f.run(dvSwitchRows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.text(0, 5), "Enabled");
  EXPECT_EQ(f.tone(0, 5), Tone::Ok);
  EXPECT_EQ(f.text(1, 5), "Disabled");
  EXPECT_EQ(f.tone(1, 5), Tone::Muted);
  EXPECT_EQ(f.text(1, 1), kDash);
  EXPECT_EQ(f.text(0, 6), "1");
  auto detail = rows[0].Detail();
  EXPECT_EQ(findField(detail[0], "Member hosts")->Value, "4");
  EXPECT_EQ(findField(detail[0], "Max MTU")->Value, "9000");
  EXPECT_EQ(findField(detail[0], "Ports")->Value, "512");
  EXPECT_EQ(findField(detail[0], "Network I/O Control")->Value, "Enabled");
  // The port groups are found through their Switch name, so the other switch gets an empty
  // section.
  ASSERT_EQ(detail[1].Rows.size(), 1u);
  EXPECT_EQ(detail[1].Rows[0][1].text(), "100-110");
  EXPECT_EQ(detail[1].Rows[0][2].text(), "64");
  auto empty = rows[1].Detail();
  EXPECT_EQ(findField(empty[0], "Vendor")->Value, kDash);
  EXPECT_TRUE(empty[1].Rows.empty());
  EXPECT_EQ(empty[1].Empty, "No port groups");

  // This run refills the vector that rows refers to, so the switch checks have to come before it.
  const auto& ports = f.run(dvPortRows);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(f.text(0, 2), "100-110");
  EXPECT_EQ(f.text(0, 3), "64");
  EXPECT_EQ(f.text(0, 5), kDash);
  auto pdetail = ports[0].Detail();
  EXPECT_EQ(findField(pdetail[0], "Port binding")->Value, "Static");
  EXPECT_EQ(findField(pdetail[0], "Teaming")->Value, kDash);
  EXPECT_EQ(pdetail[1].Title, "Connected VMs");
  EXPECT_EQ(pdetail[1].Empty, "No VMs on this port group");
}

TEST(VMKRowsAndHostNICRows, CellsAndDetails) {
  Fixture f;
  Host h;
  h.Name = "esx1";
  inventory::VMKernel k;
  k.Device = "vmk0";
  k.PortGroup = "Management Network";
  k.IP = "10.0.0.11";
  k.MTU = 1500;
  k.Services = {"Management", "vMotion"};
  h.VMKernels = {k};
  // The first adapter has no speed set, which reads as a link that is down: a critical tone, and a
  // dash for duplex. The third leaves duplex unset as well, but its link is up, so it reads Half.
  HostNIC down, fast, half;
  down.Device = "vmnic0";
  fast.Device = "vmnic1";
  // 25000 Mb/s is shown as 25 Gb/s. The 100 Mb/s adapter keeps the smaller unit and gets a warning
  // for its speed.
  fast.SpeedMbps = 25000;
  fast.Duplex = true;
  half.Device = "vmnic2";
  half.SpeedMbps = 100;
  h.NICs = {down, fast, half};
  f.inv.Hosts = {h};

  const auto& vmk = f.run(vmkRows);
  ASSERT_EQ(vmk.size(), 1u);
  EXPECT_EQ(f.text(0, 4), "Management, vMotion");
  EXPECT_EQ(f.text(0, 5), "1500");
  auto detail = vmk[0].Detail();
  ASSERT_GE(detail.size(), 2u);
  EXPECT_EQ(detail[0].Title, "VMkernel adapter");
  EXPECT_EQ(findField(detail[0], "IP address")->Value, "10.0.0.11");
  EXPECT_EQ(findField(detail[0], "Netmask")->Value, kDash);
  EXPECT_EQ(findField(detail[0], "Services")->Value, "Management, vMotion");
  EXPECT_EQ(detail[1].Title, "VMkernel adapters");
  EXPECT_EQ(detail.size(), 9u);  // the adapter, then the whole host detail

  // From here on vmk refers to the adapter rows too, because both names stand for the fixture's
  // one vector.
  const auto& nics = f.run(hostNICRows);
  ASSERT_EQ(nics.size(), 3u);
  EXPECT_EQ(f.text(0, 3), "Link down");
  EXPECT_EQ(f.tone(0, 3), Tone::Crit);
  EXPECT_EQ(f.text(0, 4), kDash);
  EXPECT_EQ(f.text(1, 3), "25 Gb/s");
  EXPECT_EQ(f.tone(1, 3), Tone::None);
  EXPECT_EQ(f.text(1, 4), "Full");
  EXPECT_EQ(f.tone(1, 4), Tone::None);
  EXPECT_EQ(f.text(2, 3), "100 Mb/s");
  EXPECT_EQ(f.tone(2, 3), Tone::Warn);
  EXPECT_EQ(f.text(2, 4), "Half");
  EXPECT_EQ(nics[0].Detail().at(0).Title, "Physical NICs");
}

}  // namespace
}  // namespace km::report

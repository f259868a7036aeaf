#include "plus/compare/changes.hpp"

#include <fmt/format.h>

#include <span>
#include <unordered_set>

#include "plus/compare/pairing.hpp"
#include "report/format.hpp"

namespace km::plus::compare {

namespace {

namespace inv = km::inventory;
using report::kDash;

// A field's value: the text shown, and the exact form that is compared (and
// shown instead when two different values read the same, such as 4096 and
// 4097 MiB, which both read "4 GiB").
struct Value {
  std::string text;
  std::string exact;
};

Value text(const std::string& s) { return {s.empty() ? std::string(kDash) : s, s}; }
Value count(int64_t n) {
  std::string s = fmt::format_int(n).str();
  return {s, s};
}
Value bytes(int64_t n) { return {report::fmtBytes(n), fmt::format("{} bytes", n)}; }
Value mebibytes(int64_t mb) { return {report::fmtBytes(report::mib(mb)), fmt::format("{} MiB", mb)}; }
Value megahertz(int64_t mhz) { return {report::fmtMHz(mhz), fmt::format("{} MHz", mhz)}; }
Value limitMHz(int64_t mhz) { return {report::limitMHz(mhz), fmt::format("{} MHz", mhz)}; }
Value limitMB(int64_t mb) { return {report::limitMB(mb), fmt::format("{} MiB", mb)}; }
Value yesNo(bool b) { return {std::string(report::yesNo(b)), std::string(report::yesNo(b))}; }
Value enabled(bool b) { return {std::string(report::enabledText(b)), std::string(report::enabledText(b))}; }
Value list(std::span<const std::string> items) {
  std::string s = report::joined(items);
  return {s, s};
}

template <class T>
struct FieldSpec {
  std::string_view label;
  Value (*get)(const T&);
};

// ---- The fields compared, per kind ------------------------------------------

const FieldSpec<inv::VM> kVMFields[] = {
    {"Name", [](const inv::VM& v) { return text(v.Name); }},
    {"Template", [](const inv::VM& v) { return yesNo(v.Template); }},
    {"Power",
     [](const inv::VM& v) {
       std::string_view label = report::powerLabel(v.PowerState);
       return label.empty() ? text(v.PowerState) : Value{std::string(label), v.PowerState};
     }},
    {"Cluster", [](const inv::VM& v) { return text(v.Cluster); }},
    {"Folder", [](const inv::VM& v) { return text(v.Folder); }},
    {"Resource pool", [](const inv::VM& v) { return text(v.ResourcePool); }},
    {"Datastore", [](const inv::VM& v) { return text(v.Datastore); }},
    {"Guest OS", [](const inv::VM& v) { return text(v.ConfiguredOS); }},
    {"Guest hostname", [](const inv::VM& v) { return text(v.GuestHostname); }},
    {"Firmware", [](const inv::VM& v) { return text(v.Firmware); }},
    {"HW version", [](const inv::VM& v) { return text(v.HWVersion); }},
    {"vCPU", [](const inv::VM& v) { return count(v.VCPU); }},
    {"Cores/socket", [](const inv::VM& v) { return count(report::coresPerSocket(v)); }},
    {"CPU reservation", [](const inv::VM& v) { return megahertz(v.CPUReservationMHz); }},
    {"CPU limit", [](const inv::VM& v) { return limitMHz(v.CPULimitMHz); }},
    {"CPU shares", [](const inv::VM& v) { return text(v.CPUShares); }},
    {"CPU hot add", [](const inv::VM& v) { return yesNo(v.CPUHotAdd); }},
    {"Memory", [](const inv::VM& v) { return mebibytes(v.MemoryMB); }},
    {"Memory reservation", [](const inv::VM& v) { return mebibytes(v.MemReservationMB); }},
    {"Memory limit", [](const inv::VM& v) { return limitMB(v.MemLimitMB); }},
    {"Memory shares", [](const inv::VM& v) { return text(v.MemShares); }},
    {"Memory hot add", [](const inv::VM& v) { return yesNo(v.MemHotAdd); }},
    {"Disks", [](const inv::VM& v) { return count(static_cast<int64_t>(v.Disks.size())); }},
    {"Disk capacity",
     [](const inv::VM& v) {
       int64_t sum = 0;
       for (const auto& d : v.Disks) sum = report::satAdd(sum, d.CapacityBytes);
       return bytes(sum);
     }},
    {"Network adapters", [](const inv::VM& v) { return count(static_cast<int64_t>(v.NICs.size())); }},
    {"Networks",
     [](const inv::VM& v) {
       std::vector<std::string> nets;
       std::unordered_set<std::string_view> seen;
       for (const auto& n : v.NICs)
         if (!n.Network.empty() && seen.insert(n.Network).second) nets.push_back(n.Network);
       return list(nets);
     }},
    {"Tools version", [](const inv::VM& v) { return text(v.Tools.Version); }},
    {"Changed block tracking", [](const inv::VM& v) { return enabled(v.CBTEnabled); }},
    {"Annotation", [](const inv::VM& v) { return text(v.Annotation); }},
};

const FieldSpec<inv::Host> kHostFields[] = {
    {"Name", [](const inv::Host& h) { return text(h.Name); }},
    {"Cluster", [](const inv::Host& h) { return text(h.Cluster); }},
    {"Vendor", [](const inv::Host& h) { return text(h.Vendor); }},
    {"Model", [](const inv::Host& h) { return text(h.Model); }},
    {"Serial", [](const inv::Host& h) { return text(h.Serial); }},
    {"BIOS version", [](const inv::Host& h) { return text(h.BIOSVersion); }},
    {"CPU model", [](const inv::Host& h) { return text(h.CPUModel); }},
    {"CPU sockets", [](const inv::Host& h) { return count(h.CPUSockets); }},
    {"CPU cores", [](const inv::Host& h) { return count(h.CPUCores); }},
    {"Memory", [](const inv::Host& h) { return bytes(h.MemoryBytes); }},
    {"Version", [](const inv::Host& h) { return text(h.Version); }},
    {"Build", [](const inv::Host& h) { return text(h.Build); }},
    {"State",
     [](const inv::Host& h) {
       std::string s(report::hostStateCell(h).text());
       return Value{s, s};
     }},
    {"NTP servers", [](const inv::Host& h) { return list(h.NTPServers); }},
    {"DNS servers", [](const inv::Host& h) { return list(h.DNSServers); }},
};

const FieldSpec<inv::Cluster> kClusterFields[] = {
    {"Name", [](const inv::Cluster& c) { return text(c.Name); }},
    {"HA", [](const inv::Cluster& c) { return enabled(c.HAEnabled); }},
    {"Admission control", [](const inv::Cluster& c) { return enabled(c.AdmissionCtrl); }},
    {"DRS", [](const inv::Cluster& c) { return enabled(c.DRSEnabled); }},
    {"DRS automation", [](const inv::Cluster& c) { return text(c.DRSBehavior); }},
    {"EVC mode", [](const inv::Cluster& c) { return text(c.EVCMode); }},
    {"Hosts", [](const inv::Cluster& c) { return count(c.Hosts); }},
    {"CPU cores", [](const inv::Cluster& c) { return count(c.CPUCores); }},
    {"Memory", [](const inv::Cluster& c) { return bytes(c.TotalMemBytes); }},
};

const FieldSpec<inv::Datastore> kDatastoreFields[] = {
    {"Name", [](const inv::Datastore& d) { return text(d.Name); }},
    {"Type", [](const inv::Datastore& d) { return text(d.Type); }},
    {"Capacity", [](const inv::Datastore& d) { return bytes(d.CapacityBytes); }},
    {"Accessible", [](const inv::Datastore& d) { return yesNo(d.Accessible); }},
    {"Maintenance mode", [](const inv::Datastore& d) { return text(d.MaintenanceMode); }},
    {"Hosts", [](const inv::Datastore& d) { return count(static_cast<int64_t>(d.Hosts.size())); }},
};

const FieldSpec<inv::PortGroup> kPortGroupFields[] = {
    {"Switch", [](const inv::PortGroup& p) { return text(p.Switch); }},
    {"VLAN", [](const inv::PortGroup& p) { return count(p.VLAN); }},
    {"Active uplinks", [](const inv::PortGroup& p) { return list(p.ActiveUplinks); }},
};

const FieldSpec<inv::DVPortGroup> kDVPortGroupFields[] = {
    {"VLAN", [](const inv::DVPortGroup& p) { return text(p.VLAN); }},
    {"Ports", [](const inv::DVPortGroup& p) { return count(p.Ports); }},
    {"Binding", [](const inv::DVPortGroup& p) { return text(p.Binding); }},
    {"Teaming", [](const inv::DVPortGroup& p) { return text(p.Teaming); }},
};

const FieldSpec<inv::Snapshot> kSnapshotFields[] = {
    {"Name", [](const inv::Snapshot& s) { return text(s.Name); }},
    {"Description", [](const inv::Snapshot& s) { return text(s.Description); }},
};

const FieldSpec<inv::License> kLicenseFields[] = {
    {"Product", [](const inv::License& l) { return text(l.Name); }},
    {"Used", [](const inv::License& l) { return count(l.Used); }},
    {"Total",
     [](const inv::License& l) {
       return l.Total <= 0 ? Value{"Unlimited", "Unlimited"} : count(l.Total);
     }},
    {"Expires",
     [](const inv::License& l) {
       return l.Expires.isZero() ? Value{"Never", "Never"}
                                 : Value{report::fmtDate(l.Expires), l.Expires.rfc3339()};
     }},
};

// ---- Records of one kind in one scan -----------------------------------------

template <class T>
struct Item {
  const T* rec;
  Identity id;
  std::string display;  // the name shown
};

// A record's origin: its own, or in a single scan the scan's origin key, so
// that a single scan and a combined inventory holding it match, and scans of
// two different vCenters do not.
const std::string& originOf(const inv::Inventory& scan, const std::string& origin) {
  return origin.empty() ? scan.Source.OriginKey() : origin;
}

template <class T>
std::vector<Item<T>> named(const inv::Inventory& scan, const std::vector<T>& recs) {
  std::vector<Item<T>> out;
  out.reserve(recs.size());
  for (const T& r : recs) out.push_back({&r, {originOf(scan, r.Origin), r.MoRef, r.Name}, r.Name});
  return out;
}

std::vector<Item<inv::PortGroup>> portGroups(const inv::Inventory& scan) {
  std::vector<Item<inv::PortGroup>> out;
  for (const auto& h : scan.Hosts)
    for (const auto& p : h.PortGroups)
      out.push_back({&p,
                     {originOf(scan, h.Origin), h.MoRef.empty() ? std::string() : joinKey(h.MoRef, p.Name),
                      joinKey(h.Name, p.Name)},
                     p.Name + " on " + h.Name});
  return out;
}

std::vector<Item<inv::DVPortGroup>> dvPortGroups(const inv::Inventory& scan) {
  std::vector<Item<inv::DVPortGroup>> out;
  out.reserve(scan.DVPortGroups.size());
  for (const auto& p : scan.DVPortGroups)
    out.push_back(
        {&p, {originOf(scan, p.Origin), {}, joinKey(p.Switch, p.Name)}, p.Name + " on " + p.Switch});
  return out;
}

// A snapshot is known by its VM and its creation time, so renaming it is a
// change; without either, by the VM's name and its own.
std::vector<Item<inv::Snapshot>> snapshots(const inv::Inventory& scan) {
  std::vector<Item<inv::Snapshot>> out;
  for (const auto& vm : scan.VMs)
    for (const auto& s : vm.Snapshots) {
      std::string ref =
          vm.MoRef.empty() || s.Created.isZero() ? std::string() : joinKey(vm.MoRef, s.Created.rfc3339());
      out.push_back({&s,
                     {originOf(scan, vm.Origin), std::move(ref), joinKey(vm.Name, s.Name)},
                     s.Name + " on " + vm.Name});
    }
  return out;
}

std::vector<Item<inv::License>> licenses(const inv::Inventory& scan) {
  std::vector<Item<inv::License>> out;
  out.reserve(scan.Licenses.size());
  for (const auto& l : scan.Licenses)
    out.push_back({&l,
                   {originOf(scan, l.Origin),
                    l.MaskedKey.empty() ? std::string() : joinKey(l.EditionKey, l.MaskedKey), l.Name},
                   l.MaskedKey.empty() ? l.Name : l.Name + " (" + l.MaskedKey + ")"});
  return out;
}

template <class T>
void compareKind(std::string_view kind, const std::vector<Item<T>>& before, const std::vector<Item<T>>& after,
                 std::span<const FieldSpec<T>> fields, std::vector<Change>& out) {
  std::vector<Identity> ib, ia;
  ib.reserve(before.size());
  ia.reserve(after.size());
  for (const auto& b : before) ib.push_back(b.id);
  for (const auto& a : after) ia.push_back(a.id);
  Pairing p = pairUp(ib, ia);

  auto entry = [&](const std::string& name, std::string_view change) {
    out.push_back({std::string(kind), name, std::string(change), {}, {}, {}});
  };
  for (size_t j = 0; j < after.size(); ++j) {
    const Item<T>& a = after[j];
    if (p.partner[j] == Pairing::kNone) {
      entry(a.display, kAdded);
      continue;
    }
    const Item<T>& b = before[p.partner[j]];
    for (const FieldSpec<T>& f : fields) {
      Value vb = f.get(*b.rec), va = f.get(*a.rec);
      if (vb.exact == va.exact) continue;
      bool same = vb.text == va.text;
      out.push_back({std::string(kind), a.display, std::string(kChanged), std::string(f.label),
                     same ? std::move(vb.exact) : std::move(vb.text),
                     same ? std::move(va.exact) : std::move(va.text)});
    }
  }
  for (size_t i : p.removed) entry(before[i].display, kRemoved);
}

}  // namespace

std::vector<Change> compareInventories(const inv::Inventory& before, const inv::Inventory& after) {
  std::vector<Change> out;
  compareKind<inv::VM>("VM", named(before, before.VMs), named(after, after.VMs), kVMFields, out);
  compareKind<inv::Host>("Host", named(before, before.Hosts), named(after, after.Hosts), kHostFields, out);
  compareKind<inv::Cluster>("Cluster", named(before, before.Clusters), named(after, after.Clusters),
                            kClusterFields, out);
  compareKind<inv::Datastore>("Datastore", named(before, before.Datastores), named(after, after.Datastores),
                              kDatastoreFields, out);
  compareKind<inv::PortGroup>("Port group", portGroups(before), portGroups(after), kPortGroupFields, out);
  compareKind<inv::DVPortGroup>("Port group", dvPortGroups(before), dvPortGroups(after), kDVPortGroupFields,
                                out);
  compareKind<inv::Snapshot>("Snapshot", snapshots(before), snapshots(after), kSnapshotFields, out);
  compareKind<inv::License>("License", licenses(before), licenses(after), kLicenseFields, out);
  return out;
}

std::vector<Rename> renames(std::span<const Change> changes) {
  std::vector<Rename> out;
  for (const Change& c : changes)
    if (c.change == kChanged && (c.field == "Name" || (c.kind == "License" && c.field == "Product")))
      out.push_back({c.kind, c.before, c.after});
  return out;
}

}  // namespace km::plus::compare

#include "plus/compare/changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "plus/compare/pairing.hpp"
#include "report/format.hpp"
#include "report/sources.hpp"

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

// An empty string is shown as a dash but stays empty in the exact form, so it still differs from a
// real value.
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
Value list(const std::vector<std::string>& items) {
  std::string s = report::joined(items);
  return {s, s};
}

// Summed with satAdd because plain + on int64_t is undefined once it overflows.
int64_t diskCapacity(const inv::VM& v) {
  int64_t sum = 0;
  for (const auto& d : v.Disks) sum = report::satAdd(sum, d.CapacityBytes);
  return sum;
}

// The distinct networks of a VM's adapters, in adapter order.
std::vector<std::string> networks(const inv::VM& v) {
  // Adapters on A, B and A give {A, B}, and adapters without a network are left out. The order
  // counts when two VMs are compared: {B, A} is a change from {A, B}.
  std::vector<std::string> nets;
  for (const auto& n : v.NICs)
    if (!n.Network.empty() && std::find(nets.begin(), nets.end(), n.Network) == nets.end())
      nets.push_back(n.Network);
  return nets;
}

Value power(const std::string& state) {
  std::string_view label = report::powerLabel(state);
  // A state without a label is shown as it was recorded, not hidden.
  return label.empty() ? text(state) : Value{std::string(label), state};
}
// Zero and negative totals all become "Unlimited" in both forms, so going from 0 to -1 is not
// reported even though the raw numbers differ.
Value total(int64_t n) { return n <= 0 ? Value{"Unlimited", "Unlimited"} : count(n); }
Value expiry(const base::Time& t) {
  // Two expiry times on the same day show the same date; the exact form then tells them apart by
  // the time.
  return t.isZero() ? Value{"Never", "Never"} : Value{report::fmtDate(t), t.rfc3339()};
}

// One compared field. `same` decides without building texts, which matters
// for two scans of 200,000 VMs; a derived field without it is compared by
// its exact form.
template <class T>
struct FieldSpec {
  // Also the key that fieldPosition and renames search by, so a label changed in a table must be
  // changed there too.
  std::string_view label;
  Value (*get)(const T&);
  // May answer false for values that turn out equal, since the exact forms are checked next, but a
  // wrong true would hide a change.
  bool (*same)(const T&, const T&) = nullptr;
};

// Takes the record type out of a pointer to member, so that member<&inv::VM::Name, text> knows it
// builds a field of inv::VM without being told.
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
};

// A field read straight from a member and shown by `Show`.
template <auto M, auto Show>
FieldSpec<typename MemberOf<decltype(M)>::Class> member(std::string_view label) {
  using C = typename MemberOf<decltype(M)>::Class;
  // M and Show are template arguments, so the lambdas capture nothing and convert to the plain
  // function pointers FieldSpec stores. `same` compares the raw members and formats nothing.
  return {label, [](const C& r) { return Show(r.*M); }, [](const C& a, const C& b) { return a.*M == b.*M; }};
}

// ---- The fields compared, per kind ------------------------------------------

const FieldSpec<inv::VM> kVMFields[] = {
    member<&inv::VM::Name, text>("Name"),
    member<&inv::VM::Template, yesNo>("Template"),
    member<&inv::VM::PowerState, power>("Power"),
    member<&inv::VM::Cluster, text>("Cluster"),
    member<&inv::VM::Folder, text>("Folder"),
    member<&inv::VM::ResourcePool, text>("Resource pool"),
    member<&inv::VM::Datastore, text>("Datastore"),
    member<&inv::VM::ConfiguredOS, text>("Guest OS"),
    member<&inv::VM::GuestHostname, text>("Guest hostname"),
    member<&inv::VM::Firmware, text>("Firmware"),
    member<&inv::VM::HWVersion, text>("HW version"),
    member<&inv::VM::VCPU, count>("vCPU"),
    {"Cores/socket", [](const inv::VM& v) { return count(report::coresPerSocket(v)); },
     [](const inv::VM& a, const inv::VM& b) {
       return report::coresPerSocket(a) == report::coresPerSocket(b);
     }},
    member<&inv::VM::CPUReservationMHz, megahertz>("CPU reservation"),
    member<&inv::VM::CPULimitMHz, limitMHz>("CPU limit"),
    member<&inv::VM::CPUShares, text>("CPU shares"),
    member<&inv::VM::CPUHotAdd, yesNo>("CPU hot add"),
    member<&inv::VM::MemoryMB, mebibytes>("Memory"),
    member<&inv::VM::MemReservationMB, mebibytes>("Memory reservation"),
    member<&inv::VM::MemLimitMB, limitMB>("Memory limit"),
    member<&inv::VM::MemShares, text>("Memory shares"),
    member<&inv::VM::MemHotAdd, yesNo>("Memory hot add"),
    {"Disks", [](const inv::VM& v) { return count(static_cast<int64_t>(v.Disks.size())); },
     [](const inv::VM& a, const inv::VM& b) { return a.Disks.size() == b.Disks.size(); }},
    {"Disk capacity", [](const inv::VM& v) { return bytes(diskCapacity(v)); },
     [](const inv::VM& a, const inv::VM& b) { return diskCapacity(a) == diskCapacity(b); }},
    {"Network adapters", [](const inv::VM& v) { return count(static_cast<int64_t>(v.NICs.size())); },
     [](const inv::VM& a, const inv::VM& b) { return a.NICs.size() == b.NICs.size(); }},
    {"Networks", [](const inv::VM& v) { return list(networks(v)); },
     [](const inv::VM& a, const inv::VM& b) { return networks(a) == networks(b); }},
    {"Tools version", [](const inv::VM& v) { return text(v.Tools.Version); },
     [](const inv::VM& a, const inv::VM& b) { return a.Tools.Version == b.Tools.Version; }},
    member<&inv::VM::CBTEnabled, enabled>("Changed block tracking"),
    member<&inv::VM::Annotation, text>("Annotation"),
};

const FieldSpec<inv::Host> kHostFields[] = {
    member<&inv::Host::Name, text>("Name"),
    member<&inv::Host::Cluster, text>("Cluster"),
    member<&inv::Host::Vendor, text>("Vendor"),
    member<&inv::Host::Model, text>("Model"),
    member<&inv::Host::Serial, text>("Serial"),
    member<&inv::Host::BIOSVersion, text>("BIOS version"),
    member<&inv::Host::CPUModel, text>("CPU model"),
    member<&inv::Host::CPUSockets, count>("CPU sockets"),
    member<&inv::Host::CPUCores, count>("CPU cores"),
    member<&inv::Host::MemoryBytes, bytes>("Memory"),
    member<&inv::Host::Version, text>("Version"),
    member<&inv::Host::Build, text>("Build"),
    {"State",
     [](const inv::Host& h) {
       // The shown state is derived from the host and has no `same`, so both texts are built for
       // each pair and compared; two hosts that read the same count as unchanged.
       std::string s(report::hostStateCell(h).text());
       return Value{s, s};
     }},
    member<&inv::Host::NTPServers, list>("NTP servers"),
    member<&inv::Host::DNSServers, list>("DNS servers"),
};

const FieldSpec<inv::Cluster> kClusterFields[] = {
    member<&inv::Cluster::Name, text>("Name"),
    member<&inv::Cluster::HAEnabled, enabled>("HA"),
    member<&inv::Cluster::AdmissionCtrl, enabled>("Admission control"),
    member<&inv::Cluster::DRSEnabled, enabled>("DRS"),
    member<&inv::Cluster::DRSBehavior, text>("DRS automation"),
    member<&inv::Cluster::EVCMode, text>("EVC mode"),
    member<&inv::Cluster::Hosts, count>("Hosts"),
    member<&inv::Cluster::CPUCores, count>("CPU cores"),
    member<&inv::Cluster::TotalMemBytes, bytes>("Memory"),
};

// Hosts are compared by number only: replacing one host with another leaves the count, and so the
// field, unchanged.
const FieldSpec<inv::Datastore> kDatastoreFields[] = {
    member<&inv::Datastore::Name, text>("Name"),
    member<&inv::Datastore::Type, text>("Type"),
    member<&inv::Datastore::CapacityBytes, bytes>("Capacity"),
    member<&inv::Datastore::Accessible, yesNo>("Accessible"),
    member<&inv::Datastore::MaintenanceMode, text>("Maintenance mode"),
    {"Hosts", [](const inv::Datastore& d) { return count(static_cast<int64_t>(d.Hosts.size())); },
     [](const inv::Datastore& a, const inv::Datastore& b) { return a.Hosts.size() == b.Hosts.size(); }},
};

// There is no "Name" field because the name is part of each key that portGroups builds: it tells
// the groups apart and is not a property that changes.
const FieldSpec<inv::PortGroup> kPortGroupFields[] = {
    member<&inv::PortGroup::Switch, text>("Switch"),
    member<&inv::PortGroup::VLAN, count>("VLAN"),
    member<&inv::PortGroup::ActiveUplinks, list>("Active uplinks"),
};

// Reported under the same kind as the standard port groups. "VLAN" is in both tables, as a number
// there and as text here.
const FieldSpec<inv::DVPortGroup> kDVPortGroupFields[] = {
    member<&inv::DVPortGroup::VLAN, text>("VLAN"),
    member<&inv::DVPortGroup::Ports, count>("Ports"),
    member<&inv::DVPortGroup::Binding, text>("Binding"),
    member<&inv::DVPortGroup::Teaming, text>("Teaming"),
};

const FieldSpec<inv::Snapshot> kSnapshotFields[] = {
    member<&inv::Snapshot::Name, text>("Name"),
    member<&inv::Snapshot::Description, text>("Description"),
};

// The name is labelled "Product" here, which is why renames has a case of its own for licenses.
const FieldSpec<inv::License> kLicenseFields[] = {
    member<&inv::License::Name, text>("Product"),
    member<&inv::License::Used, count>("Used"),
    member<&inv::License::Total, total>("Total"),
    member<&inv::License::Expires, expiry>("Expires"),
};

// ---- Records of one kind in one scan -----------------------------------------

template <class T>
struct Item {
  const T* rec;
  Identity id;
  std::string display;  // the name shown
  RecordAt at;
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
  for (size_t i = 0; i < recs.size(); ++i) {
    const T& r = recs[i];
    out.push_back({&r, {originOf(scan, r.Origin), r.MoRef, r.Name}, r.Name, {i}});
  }
  return out;
}

std::vector<Item<inv::PortGroup>> portGroups(const inv::Inventory& scan) {
  std::vector<Item<inv::PortGroup>> out;
  for (size_t i = 0; i < scan.Hosts.size(); ++i) {
    const auto& h = scan.Hosts[i];
    for (size_t k = 0; k < h.PortGroups.size(); ++k) {
      const auto& p = h.PortGroups[k];
      out.push_back({&p,
                     {originOf(scan, h.Origin), h.MoRef.empty() ? std::string() : joinKey(h.MoRef, p.Name),
                      joinKey(h.Name, p.Name)},
                     p.Name + " on " + h.Name,
                     {i, k}});
    }
  }
  return out;
}

std::vector<Item<inv::DVPortGroup>> dvPortGroups(const inv::Inventory& scan) {
  std::vector<Item<inv::DVPortGroup>> out;
  out.reserve(scan.DVPortGroups.size());
  for (size_t i = 0; i < scan.DVPortGroups.size(); ++i) {
    const auto& p = scan.DVPortGroups[i];
    out.push_back({&p,
                   {originOf(scan, p.Origin), {}, joinKey(p.Switch, p.Name)},
                   p.Name + " on " + p.Switch,
                   {i, RecordAt::kNone, true}});
  }
  return out;
}

// A snapshot is known by its VM and its creation time, so renaming it is a
// change; without either, by the VM's name and its own.
std::vector<Item<inv::Snapshot>> snapshots(const inv::Inventory& scan) {
  std::vector<Item<inv::Snapshot>> out;
  for (size_t i = 0; i < scan.VMs.size(); ++i) {
    const auto& vm = scan.VMs[i];
    for (size_t k = 0; k < vm.Snapshots.size(); ++k) {
      const auto& s = vm.Snapshots[k];
      std::string ref =
          vm.MoRef.empty() || s.Created.isZero() ? std::string() : joinKey(vm.MoRef, s.Created.rfc3339());
      out.push_back({&s,
                     {originOf(scan, vm.Origin), std::move(ref), joinKey(vm.Name, s.Name)},
                     s.Name + " on " + vm.Name,
                     {i, k}});
    }
  }
  return out;
}

std::vector<Item<inv::License>> licenses(const inv::Inventory& scan) {
  std::vector<Item<inv::License>> out;
  out.reserve(scan.Licenses.size());
  for (size_t i = 0; i < scan.Licenses.size(); ++i) {
    const auto& l = scan.Licenses[i];
    out.push_back({&l,
                   {originOf(scan, l.Origin),
                    l.MaskedKey.empty() ? std::string() : joinKey(l.EditionKey, l.MaskedKey), l.Name},
                   l.MaskedKey.empty() ? l.Name : l.Name + " (" + l.MaskedKey + ")",
                   {i}});
  }
  return out;
}

template <class T>
void compareKind(std::string_view kind, const std::vector<Item<T>>& before, const std::vector<Item<T>>& after,
                 std::span<const FieldSpec<T>> fields, ScanNames& naming, std::vector<Change>& out) {
  std::vector<Identity> ib, ia;
  ib.reserve(before.size());
  ia.reserve(after.size());
  for (const auto& b : before) ib.push_back(b.id);
  for (const auto& a : after) ia.push_back(a.id);
  Pairing p = pairUp(ib, ia);

  auto entry = [&](const Item<T>& item, std::string_view change) {
    Change& c = out.emplace_back(std::string(kind), item.display, std::string(change), std::string(),
                                 std::string(), std::string(), naming.vcenter(item.id.origin));
    c.origin = item.id.origin;
    c.object = naming.nextObject();
    c.at = item.at;
  };
  for (size_t j = 0; j < after.size(); ++j) {
    const Item<T>& a = after[j];
    if (p.partner[j] == Pairing::kNone) {
      entry(a, kAdded);
      continue;
    }
    const Item<T>& b = before[p.partner[j]];
    size_t object = RecordAt::kNone;
    for (const FieldSpec<T>& f : fields) {
      if (f.same && f.same(*b.rec, *a.rec)) continue;
      Value vb = f.get(*b.rec), va = f.get(*a.rec);
      if (vb.exact == va.exact) continue;
      bool same = vb.text == va.text;
      if (object == RecordAt::kNone) object = naming.nextObject();
      Change& c =
          out.emplace_back(std::string(kind), a.display, std::string(kChanged), std::string(f.label),
                           same ? std::move(vb.exact) : std::move(vb.text),
                           same ? std::move(va.exact) : std::move(va.text), naming.vcenter(a.id.origin));
      c.origin = a.id.origin;
      c.object = object;
      c.at = a.at;
    }
  }
  for (size_t i : p.removed) entry(before[i], kRemoved);
}

// The table's length N is deduced from the array, so a table can grow without a count to maintain.
template <class T, size_t N>
size_t positionIn(const FieldSpec<T> (&fields)[N], std::string_view field) {
  for (size_t i = 0; i < N; ++i)
    if (fields[i].label == field) return i;
  return kNoField;
}

}  // namespace

ScanNames::ScanNames(const inv::Inventory& before, const inv::Inventory& after)
    : before_(before),
      after_(after),
      namesBefore_(before),
      namesAfter_(after),
      several_(namesBefore_.combined() || namesAfter_.combined()) {}

std::string_view ScanNames::originBefore(std::string_view origin) const {
  return origin.empty() ? std::string_view(before_.Source.OriginKey()) : origin;
}
std::string_view ScanNames::originAfter(std::string_view origin) const {
  return origin.empty() ? std::string_view(after_.Source.OriginKey()) : origin;
}

std::string ScanNames::vcenter(std::string_view origin) const {
  if (!several_) return {};
  for (const auto* names : {&namesAfter_, &namesBefore_})
    if (std::string_view v = names->of(origin); !v.empty()) return std::string(v);
  if (origin == after_.Source.OriginKey()) return after_.Source.Server;
  if (origin == before_.Source.OriginKey()) return before_.Source.Server;
  return std::string(origin);
}

std::vector<Change> compareInventories(const inv::Inventory& before, const inv::Inventory& after) {
  std::vector<Change> out;
  ScanNames n(before, after);
  compareKind<inv::VM>("VM", named(before, before.VMs), named(after, after.VMs), kVMFields, n, out);
  compareKind<inv::Host>("Host", named(before, before.Hosts), named(after, after.Hosts), kHostFields, n, out);
  compareKind<inv::Cluster>("Cluster", named(before, before.Clusters), named(after, after.Clusters),
                            kClusterFields, n, out);
  compareKind<inv::Datastore>("Datastore", named(before, before.Datastores), named(after, after.Datastores),
                              kDatastoreFields, n, out);
  compareKind<inv::PortGroup>("Port group", portGroups(before), portGroups(after), kPortGroupFields, n, out);
  compareKind<inv::DVPortGroup>("Port group", dvPortGroups(before), dvPortGroups(after), kDVPortGroupFields,
                                n, out);
  compareKind<inv::Snapshot>("Snapshot", snapshots(before), snapshots(after), kSnapshotFields, n, out);
  compareKind<inv::License>("License", licenses(before), licenses(after), kLicenseFields, n, out);
  return out;
}

// Positions follow the tables, so inserting a field moves every later one. An unknown kind or
// field gives kNoField.
size_t fieldPosition(std::string_view kind, std::string_view field) {
  if (kind == "VM") return positionIn(kVMFields, field);
  if (kind == "Host") return positionIn(kHostFields, field);
  if (kind == "Cluster") return positionIn(kClusterFields, field);
  if (kind == "Datastore") return positionIn(kDatastoreFields, field);
  if (kind == "Snapshot") return positionIn(kSnapshotFields, field);
  if (kind == "License") return positionIn(kLicenseFields, field);
  if (kind != "Port group") return kNoField;
  // Standard port groups come before distributed ones.
  size_t pos = positionIn(kPortGroupFields, field);
  // "VLAN" is in both tables and gets its standard position, 1, for either sort of group.
  if (pos != kNoField) return pos;
  pos = positionIn(kDVPortGroupFields, field);
  // "Ports" is at 1 in its own table and comes after the three standard fields, so its position is
  // 3 + 1 = 4.
  return pos == kNoField ? kNoField : std::size(kPortGroupFields) + pos;
}

namespace {

template <class T, size_t N>
std::vector<report::Field> fieldsOf(const FieldSpec<T> (&fields)[N], const T& rec) {
  std::vector<report::Field> out;
  out.reserve(N);
  for (const FieldSpec<T>& f : fields)
    out.push_back({std::string(f.label), f.get(rec).text, report::Tone::None});
  return out;
}

template <class L>
const typename L::value_type* at(const L& list, size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

}  // namespace

std::vector<report::Field> comparedFields(const inv::Inventory& scan, const Change& c) {
  const RecordAt& a = c.at;
  if (c.kind == "VM") {
    if (const auto* r = at(scan.VMs, a.record)) return fieldsOf(kVMFields, *r);
  } else if (c.kind == "Host") {
    if (const auto* r = at(scan.Hosts, a.record)) return fieldsOf(kHostFields, *r);
  } else if (c.kind == "Cluster") {
    if (const auto* r = at(scan.Clusters, a.record)) return fieldsOf(kClusterFields, *r);
  } else if (c.kind == "Datastore") {
    if (const auto* r = at(scan.Datastores, a.record)) return fieldsOf(kDatastoreFields, *r);
  } else if (c.kind == "Port group" && a.distributed) {
    if (const auto* r = at(scan.DVPortGroups, a.record)) return fieldsOf(kDVPortGroupFields, *r);
  } else if (c.kind == "Port group") {
    if (const auto* h = at(scan.Hosts, a.record))
      if (const auto* r = at(h->PortGroups, a.sub)) return fieldsOf(kPortGroupFields, *r);
  } else if (c.kind == "Snapshot") {
    if (const auto* vm = at(scan.VMs, a.record))
      if (const auto* r = at(vm->Snapshots, a.sub)) return fieldsOf(kSnapshotFields, *r);
  } else if (c.kind == "License") {
    if (const auto* r = at(scan.Licenses, a.record)) return fieldsOf(kLicenseFields, *r);
  }
  return {};
}

std::vector<Rename> renames(std::span<const Change> changes) {
  std::vector<Rename> out;
  for (const Change& c : changes)
    if (c.change == kChanged && (c.field == "Name" || (c.kind == "License" && c.field == "Product")))
      out.push_back({c.kind, c.origin, c.before, c.after});
  return out;
}

}  // namespace km::plus::compare

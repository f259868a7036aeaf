#pragma once
// What was added, removed or changed between two scans: one entry per added
// or removed object and one per changed field of an object that is in both.
// The fields compared are the configuration and placement an audit looks at;
// usage figures that move between any two scans (CPU and memory use, free
// space, guest IPs, the host a DRS cluster runs a VM on) are left out, since
// they would bury the changes someone made.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/records.hpp"
#include "report/model.hpp"
#include "report/sources.hpp"

namespace km::plus::compare {

inline constexpr std::string_view kAdded = "added";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kChanged = "changed";

// Where a changed object's record is: in the later scan, or in the earlier
// one for a removed object. `record` is its place in its kind's list of the
// inventory (VMs, Hosts, Clusters, Datastores, DVPortGroups, Licenses); a
// standard port group is port group `sub` of host `record`, a snapshot is
// snapshot `sub` (depth first) of VM `record`.
struct RecordAt {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t record = kNone;
  size_t sub = kNone;
  bool distributed = false;  // a port group of a distributed switch
};

struct Change {
  Change() = default;
  Change(std::string kind, std::string name, std::string change, std::string field, std::string before,
         std::string after, std::string vcenter = {})
      : kind(std::move(kind)),
        name(std::move(name)),
        change(std::move(change)),
        field(std::move(field)),
        before(std::move(before)),
        after(std::move(after)),
        vcenter(std::move(vcenter)) {}

  std::string kind;     // "VM", "Host", "Cluster", "Datastore", "Port group", "Snapshot", "License"
  std::string name;     // the object's name (in the later scan when it is there)
  std::string change;   // kAdded, kRemoved or kChanged
  std::string field;    // the changed field; empty for added and removed
  std::string before;   // the field's text in the earlier scan; empty for added and removed
  std::string after;    // and in the later one
  std::string vcenter;  // the object's vCenter when either scan holds several; else empty
  std::string origin;   // the object's origin key (the scan's own for a single scan)
  // Which object this is: the rows of one changed object share it.
  size_t object = 0;
  RecordAt at;

  friend bool operator==(const Change& a, const Change& b) {
    return a.kind == b.kind && a.name == b.name && a.change == b.change && a.field == b.field &&
           a.before == b.before && a.after == b.after && a.vcenter == b.vcenter;
  }
};

// The vCenters of two scans being compared: objects are told apart by
// their origin (a single scan's records by the scan's own key), and named
// with their vCenter when either scan holds several.
class ScanNames {
 public:
  ScanNames(const inventory::Inventory& before, const inventory::Inventory& after);

  std::string_view originBefore(std::string_view origin) const;
  std::string_view originAfter(std::string_view origin) const;
  // The vCenter of an object of that origin; empty when neither scan holds several.
  std::string vcenter(std::string_view origin) const;
  size_t nextObject() { return objects_++; }

 private:
  const inventory::Inventory& before_;
  const inventory::Inventory& after_;
  report::SourceNames namesBefore_, namesAfter_;
  bool several_;
  size_t objects_ = 0;
};

// The changes from `before` to `after`, kind by kind in the order above;
// within a kind, added and changed objects in the later scan's order, then
// the removed ones in the earlier scan's order.
std::vector<Change> compareInventories(const inventory::Inventory& before, const inventory::Inventory& after);

// Where `field` stands among the compared fields of `kind`: the changed
// fields of one object come in this order, so a field at or before the one
// of the row above starts the next object (objects may share a name).
// kNoField when the kind has no such field.
inline constexpr size_t kNoField = static_cast<size_t>(-1);
size_t fieldPosition(std::string_view kind, std::string_view field);

// The compared fields of a change's object as they read in `scan` (the
// scan its record is in: the later one, or the earlier for a removed
// object); empty when the record is not there.
std::vector<report::Field> comparedFields(const inventory::Inventory& scan, const Change& c);

// A renamed object: its kind and its name in each scan (for the findings,
// which name their object).
struct Rename {
  std::string kind;
  std::string origin;  // the object's origin key (the scan's own for a single scan)
  std::string before;
  std::string after;
};
std::vector<Rename> renames(std::span<const Change> changes);

}  // namespace km::plus::compare

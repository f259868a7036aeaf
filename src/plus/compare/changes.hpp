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
#include <vector>

#include "inventory/records.hpp"

namespace km::plus::compare {

inline constexpr std::string_view kAdded = "added";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kChanged = "changed";

struct Change {
  std::string kind;    // "VM", "Host", "Cluster", "Datastore", "Port group", "Snapshot", "License"
  std::string name;    // the object's name (in the later scan when it is there)
  std::string change;  // kAdded, kRemoved or kChanged
  std::string field;   // the changed field; empty for added and removed
  std::string before;  // the field's text in the earlier scan; empty for added and removed
  std::string after;   // and in the later one
  friend bool operator==(const Change&, const Change&) = default;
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

// A renamed object: its kind and its name in each scan (for the findings,
// which name their object).
struct Rename {
  std::string kind;
  std::string before;
  std::string after;
};
std::vector<Rename> renames(std::span<const Change> changes);

}  // namespace km::plus::compare

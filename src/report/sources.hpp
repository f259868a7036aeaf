#pragma once
// Naming objects in a report of several vCenters. Names are unique only
// within one vCenter (two vCenters built from one template both have an
// "esx01"), so wherever a list or a text mixes vCenters an object is named
// with its vCenter, and objects are told apart by (origin, name), never by
// name alone. A report of one vCenter names its objects alone, as always.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/records.hpp"

namespace km::report {

// An object's name with its vCenter: "name (vCenter)"; the name alone when
// `vcenter` is empty (a single scan).
std::string withSource(std::string_view name, std::string_view vcenter);

// The vCenters of one inventory by origin key. Borrows the inventory's
// texts: it must not outlive the inventory.
class SourceNames {
 public:
  SourceNames() = default;
  explicit SourceNames(const inventory::Inventory& inv);

  // Whether the inventory holds records of several sources.
  bool combined() const { return !byKey_.empty(); }
  // The vCenter (its server name) that a record of this origin came from;
  // empty in a single scan and for an origin the inventory does not list.
  std::string_view of(std::string_view origin) const;
  // withSource(name, of(origin)).
  std::string label(std::string_view origin, std::string_view name) const {
    return withSource(name, of(origin));
  }

 private:
  // At most a handful of sources: a list beats a map.
  std::vector<std::pair<std::string_view, std::string_view>> byKey_;
};

}  // namespace km::report

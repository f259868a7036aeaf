#pragma once
// The demo estate: a complete, fictitious vCenter inventory generated without
// any server, shaped so that every view, finding and overview figure has
// something to show. The result depends on nothing but `now`.
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "inventory/records.hpp"

namespace km::demo {

// The DNS domain of every fully qualified name in the demo.
inline constexpr const char* kDomain = ".northwind.example";

// One generated VM.
struct VMDef {
  std::string name;
  std::string cluster;
  std::string os;
  std::string guestID;
  int64_t vcpu = 0;
  int64_t memGiB = 0;
  std::vector<int64_t> disksGiB;
  std::string net;
  bool on = true;
};

// The 45 generated VMs in index order (a fresh list on each call).
std::vector<VMDef> vmDefs();

// A new demo inventory whose times derive from `now` truncated to a whole
// second. Calendar offsets are taken in now's own zone: the machine's local
// zone when now is a local reading, else now's fixed offset.
inventory::Inventory Inventory(const base::Time& now);

}  // namespace km::demo

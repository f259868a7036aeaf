#pragma once
// Which health findings are new in a later scan and which were resolved. A
// finding is the same in both scans when its rule and object are, even if
// its text moved (a datastore at 12% free, then at 11%). Findings name their
// object, so a renamed VM, host, datastore, cluster or licence keeps its
// findings under its new name instead of showing them resolved and new.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plus/compare/changes.hpp"
#include "report/findings.hpp"

namespace km::plus::compare {

inline constexpr std::string_view kNew = "new";
inline constexpr std::string_view kResolved = "resolved";

struct FindingChange {
  std::string change;  // kNew or kResolved
  report::Tone severity = report::Tone::None;
  std::string title;    // what was found
  std::string object;   // the VM, host, datastore, cluster or licence
  std::string vcenter;  // the object's vCenter when either scan holds several; else empty
  friend bool operator==(const FindingChange&, const FindingChange&) = default;
};

// New findings in the later scan's order (worst first), then the resolved
// ones in the earlier scan's order.
std::vector<FindingChange> compareFindings(std::span<const report::Finding> before,
                                           std::span<const report::Finding> after,
                                           std::span<const Rename> renamed, const ScanNames& names);

}  // namespace km::plus::compare

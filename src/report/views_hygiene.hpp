#pragma once
// Health & hygiene and compliance views: snapshots, VMware Tools, orphaned
// files, connected media, hardware versions, overcommitment, powered-off VMs,
// licences, ESXi builds and the scan's own facts ("source"). The row builders
// and the shared helpers (hwNumber, maxHWVersion, esxiMajor,
// licenseExpiryTone) are declared in builders.hpp; this header holds the rest
// of what other code and the tests read.
#include <cstdint>
#include <string>

#include "base/time.hpp"

namespace km::report {

// The support baseline: ESXi 1 to 7 is out of support; 8 and later, and an
// unreadable version (0), count as supported.
bool esxiOutOfSupport(int64_t major);

// A collection time as shown: rounded to the nearest 100 ms (halves away
// from zero), then "42.3s", "2m5s", "1h0m7.1s", "300ms" or "0s".
std::string collectionTimeText(base::Duration d);

}  // namespace km::report

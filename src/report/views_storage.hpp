#pragma once
// Storage views: virtual disks, guest partitions, datastores, host storage
// adapters, multipathing and datastore files. The row builders themselves are
// declared with all the others in builders.hpp; this header holds the few
// helpers of these views that other code and the tests read.
#include <cstdint>
#include <string_view>

#include "report/index.hpp"

namespace km::report {

// The number of VMs (templates excluded) of the datastore's origin that use it,
// for its configuration or for a disk; each VM counts once.
int64_t datastoreVMCount(const Index& ix, const inventory::Datastore& ds);

}  // namespace km::report

#pragma once
// A deterministic generator of large estates for benchmarks: the same size
// always gives the same inventory, byte for byte. The shape follows a large
// vCenter: clusters of 16 hosts plus some standalone hosts, eight shared
// datastores per cluster, ten VMs per host with disks, NICs, partitions,
// snapshots and media, and a datastore file listing with some orphans.
#include <cstdint>

#include "inventory/records.hpp"

namespace km::bench {

struct EstateSize {
  int64_t vms = 200'000;
  int64_t hosts = 20'000;
  bool files = true;  // include the datastore file listing
};

inventory::Inventory largeEstate(const EstateSize& size = {});

}  // namespace km::bench

#include "report/index.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/pool.hpp"
#include "report/format.hpp"

namespace km::report {

using inventory::Cluster;
using inventory::Datastore;
using inventory::Host;
using inventory::VM;

namespace {

template <class Map, class Key>
auto lookup(const Map& m, const Key& k) -> std::span<const typename Map::mapped_type::value_type> {
  auto it = m.find(k);
  if (it == m.end()) return {};
  return it->second;
}

constexpr auto add = satAdd;
constexpr auto mul = satMul;

}  // namespace

Index::Index(std::shared_ptr<const inventory::Inventory> inv, base::Time now)
    : inv_(std::move(inv)), now_(now) {
  if (!inv_) inv_ = std::make_shared<const inventory::Inventory>();
  build();
}

Index::Index(const inventory::Inventory& inv, base::Time now)
    : Index(std::make_shared<const inventory::Inventory>(inv), now) {}

ClusterKey Index::hostKey(const Host& h) const {
  if (!h.ClusterMoRef.empty()) return {h.Origin, "ref:" + h.ClusterMoRef};
  return {h.Origin, h.Cluster};
}

ClusterKey Index::clusterKey(const Cluster& c) const {
  if (!c.MoRef.empty() && hasClusterRefs(c.Origin)) return {c.Origin, "ref:" + c.MoRef};
  return {c.Origin, c.Name};
}

void Index::build() {
  const inventory::Inventory& inv = *inv_;
  // The lookups are independent of each other, so each is filled by a task
  // of its own; each is filled in record order, the same on any number of
  // threads.
  base::TaskGroup tasks;

  // Hosts, clusters and the datastores of each cluster.
  tasks.run([&] {
    // Origins whose hosts record cluster references.
    for (const Host& h : inv.Hosts)
      if (!h.ClusterMoRef.empty()) clusterRefOrigins_.insert(h.Origin);

    // Hosts by (origin, name) (the later wins) and by cluster key.
    hosts_.reserve(inv.Hosts.size());
    for (const Host& h : inv.Hosts) {
      hosts_.insert_or_assign(NameKey{h.Origin, h.Name}, &h);
      hostsByCluster_[hostKey(h)].push_back(&h);
    }

    // Datastores by cluster: (origin, host name) -> key of the first such host.
    struct PairHash {
      size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        return std::hash<std::string_view>{}(p.first) * 31 ^ std::hash<std::string_view>{}(p.second);
      }
    };
    std::unordered_map<std::pair<std::string_view, std::string_view>, const Host*, PairHash> firstHost;
    firstHost.reserve(inv.Hosts.size());
    for (const Host& h : inv.Hosts) firstHost.try_emplace({h.Origin, h.Name}, &h);
    for (const Datastore& ds : inv.Datastores) {
      for (const auto& name : ds.Hosts) {
        auto it = firstHost.find({ds.Origin, name});
        if (it == firstHost.end()) continue;
        // Datastores are filed one at a time, so an earlier filing of this one
        // under the same key is the list's last entry.
        auto& list = datastoresByCluster_[hostKey(*it->second)];
        if (list.empty() || list.back() != &ds) list.push_back(&ds);
      }
    }

    // Cluster groups: every cluster, then one standalone group per origin.
    groups_.reserve(inv.Clusters.size());
    for (const Cluster& c : inv.Clusters) groups_.push_back({clusterKey(c), &c});
    std::unordered_set<std::string_view, SvHash, std::equal_to<>> standaloneOrigins;
    for (const Host& h : inv.Hosts)
      if (h.Cluster.empty() && standaloneOrigins.insert(h.Origin).second)
        groups_.push_back({ClusterKey{h.Origin, ""}, nullptr});
  });

  // VMs by host, pool, datastore (home, then disks) and network.
  tasks.run([&] {
    vmsByHost_.reserve(inv.Hosts.size());
    for (const VM& vm : inv.VMs) vmsByHost_[{vm.Origin, vm.Host}].push_back(&vm);
  });
  tasks.run([&] {
    vmsByPool_.reserve(inv.ResourcePools.size() + 1);
    for (const VM& vm : inv.VMs) vmsByPool_[{vm.Origin, vm.ResourcePool}].push_back(&vm);
  });
  tasks.run([&] {
    vmsByDatastore_.reserve(inv.Datastores.size());
    std::vector<std::string_view> seen;
    for (const VM& vm : inv.VMs) {
      seen.clear();
      if (!vm.Datastore.empty()) {
        vmsByDatastore_[{vm.Origin, vm.Datastore}].push_back(&vm);
        seen.push_back(vm.Datastore);
      }
      for (const auto& d : vm.Disks) {
        if (d.Datastore.empty() || std::find(seen.begin(), seen.end(), d.Datastore) != seen.end()) continue;
        vmsByDatastore_[{vm.Origin, d.Datastore}].push_back(&vm);
        seen.push_back(d.Datastore);
      }
    }
  });
  tasks.run([&] {
    std::vector<std::string_view> seen;
    for (const VM& vm : inv.VMs) {
      seen.clear();
      for (const auto& n : vm.NICs) {
        if (n.Network.empty() || std::find(seen.begin(), seen.end(), n.Network) != seen.end()) continue;
        vmsByNetwork_[{vm.Origin, n.Network}].push_back(&vm);
        seen.push_back(n.Network);
      }
    }
  });

  // Files by datastore, distributed port groups by switch.
  tasks.run([&] {
    filesByDatastore_.reserve(inv.Datastores.size());
    for (const auto& f : inv.Files) filesByDatastore_[{f.Origin, f.Datastore}].push_back(&f);
  });
  tasks.run([&] {
    for (const auto& pg : inv.DVPortGroups) portGroupsBySwitch_[{pg.Origin, pg.Switch}].push_back(&pg);
  });
  tasks.wait();
}

const Host* Index::host(std::string_view origin, std::string_view name) const {
  auto it = hosts_.find(NameKey{origin, name});
  return it == hosts_.end() ? nullptr : it->second;
}

Index::VMs Index::vmsByHost(std::string_view origin, std::string_view host) const {
  return lookup(vmsByHost_, NameKey{origin, host});
}
Index::VMs Index::vmsByDatastore(std::string_view origin, std::string_view ds) const {
  return lookup(vmsByDatastore_, NameKey{origin, ds});
}
Index::VMs Index::vmsByPool(std::string_view origin, std::string_view path) const {
  return lookup(vmsByPool_, NameKey{origin, path});
}
Index::VMs Index::vmsByNetwork(std::string_view origin, std::string_view net) const {
  return lookup(vmsByNetwork_, NameKey{origin, net});
}
Index::Files Index::filesByDatastore(std::string_view origin, std::string_view ds) const {
  return lookup(filesByDatastore_, NameKey{origin, ds});
}
Index::PortGroups Index::portGroupsBySwitch(std::string_view origin, std::string_view sw) const {
  return lookup(portGroupsBySwitch_, NameKey{origin, sw});
}

Index::Hosts Index::hostsByCluster(const ClusterKey& key) const {
  auto it = hostsByCluster_.find(key);
  if (it == hostsByCluster_.end()) return {};
  return it->second;
}

Index::Datastores Index::datastoresByCluster(const ClusterKey& key) const {
  auto it = datastoresByCluster_.find(key);
  if (it == datastoresByCluster_.end()) return {};
  return it->second;
}

bool Index::hasClusterRefs(std::string_view origin) const { return clusterRefOrigins_.contains(origin); }

const ClusterTotals& Index::totals(const ClusterKey& key) const {
  std::lock_guard lock(totalsMu_);
  if (auto it = totals_.find(key); it != totals_.end()) return it->second;

  // Sums saturate instead of overflowing: an imported file may hold any numbers.
  ClusterTotals t;
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  for (const Host* h : hostsByCluster(key)) {
    t.cores = add(t.cores, h->CPUCores);
    t.memBytes = add(t.memBytes, h->MemoryBytes);
    t.cpuUsed = add(t.cpuUsed, h->CPUUsageMHz);
    t.memUsedMB = add(t.memUsedMB, h->MemUsageMB);
    t.cpuCap = add(t.cpuCap, mul(h->CPUCores, h->CPUMHz));
    if (seen.insert(h->Name).second) names.push_back(h->Name);
  }
  for (std::string_view name : names) {
    for (const VM* vm : vmsByHost(key.origin, name)) {
      if (vm->Template) continue;
      ++t.vms;
      if (vm->PoweredOn()) {
        t.vcpu = add(t.vcpu, vm->VCPU);
        t.vramMB = add(t.vramMB, vm->MemoryMB);
      }
    }
  }
  for (const Datastore* ds : datastoresByCluster(key)) {
    t.datastores.push_back(ds);
    int64_t used = satSub(ds->CapacityBytes, ds->FreeBytes);
    t.dsCap = add(t.dsCap, ds->CapacityBytes);
    t.dsUsed = add(t.dsUsed, used);
    t.provisioned = add(t.provisioned, add(used, ds->UncommittedBytes));
  }
  return totals_.emplace(key, std::move(t)).first->second;
}

}  // namespace km::report

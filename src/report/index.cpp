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

constexpr auto add = satAdd;
constexpr auto mul = satMul;

}  // namespace

template <class T>
std::span<const T* const> Index::ByName<T>::find(const NameKey& k) const {
  if (shards_.empty()) return {};
  const Map& m = shards_[shardOf(k.hash)];
  auto it = m.find(k);
  if (it == m.end()) return {};
  return it->second;
}

template <class T>
size_t Index::ByName<T>::shardOf(size_t hash) const {
  // The high bits of a multiplicative mix: the maps use the low ones.
  return static_cast<size_t>(
      (static_cast<unsigned __int128>(hash * 0x9E3779B97F4A7C15ull) * shards_.size()) >> 64);
}

template <class T>
template <class KeysOf>
void Index::ByName<T>::fill(std::span<const T> records, size_t expect, const KeysOf& keysOf) {
  base::Pool& pool = base::Pool::shared();
  const size_t threads = pool.parallelism();
  // Ranges of at least this many records: below it a split does not pay.
  constexpr size_t kGrain = 16384;
  const size_t n = records.size();
  const size_t ranges = std::min(n / kGrain, threads);
  if (threads <= 1 || ranges <= 1) {
    shards_.resize(1);
    Map& m = shards_[0];
    m.reserve(expect);
    for (const T& rec : records)
      keysOf(rec, [&](std::string_view name) { m[NameKey(rec.Origin, name)].push_back(&rec); });
    return;
  }
  // Each range of records puts its keys, hashed, into one bucket per shard;
  // then each shard files its buckets' keys, range by range, so that each
  // key's list is in record order as in one pass.
  struct Key {
    size_t hash;
    const T* rec;
    std::string_view name;
  };
  shards_.resize(threads);
  std::vector<std::vector<std::vector<Key>>> buckets(ranges, std::vector<std::vector<Key>>(shards_.size()));
  {
    base::TaskGroup tasks(pool);
    for (size_t r = 0; r < ranges; ++r)
      tasks.run([&, r] {
        auto& mine = buckets[r];
        for (auto& b : mine) b.reserve(n / ranges / mine.size() + 16);
        for (size_t i = n * r / ranges, end = n * (r + 1) / ranges; i < end; ++i) {
          const T& rec = records[i];
          keysOf(rec, [&](std::string_view name) {
            const size_t hash = NameKey::hashOf(rec.Origin, name);
            mine[shardOf(hash)].push_back(Key{hash, &rec, name});
          });
        }
      });
    tasks.wait();
  }
  base::TaskGroup tasks(pool);
  for (size_t s = 0; s < shards_.size(); ++s)
    tasks.run([&, s] {
      Map& m = shards_[s];
      m.reserve(expect / shards_.size() + 1);
      for (auto& range : buckets) {
        for (const Key& k : range[s]) m[NameKey(k.rec->Origin, k.name, k.hash)].push_back(k.rec);
        std::vector<Key>().swap(range[s]);
      }
    });
  tasks.wait();
}

Index::Index(std::shared_ptr<const inventory::Inventory> inv, base::Time now)
    : inv_(std::move(inv)), now_(now) {
  if (!inv_) inv_ = std::make_shared<const inventory::Inventory>();
  sources_ = SourceNames(*inv_);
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

  // Hosts by (origin, name) (the later wins).
  tasks.run([&] {
    hosts_.reserve(inv.Hosts.size());
    for (const Host& h : inv.Hosts) hosts_.insert_or_assign(NameKey(h.Origin, h.Name), &h);
    vmHosts_.resize(inv.VMs.size());
    base::parallelFor(inv.VMs.size(), 16384, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) vmHosts_[i] = host(inv.VMs[i].Origin, inv.VMs[i].Host);
    });
  });

  // Clusters, their hosts and the datastores of each.
  tasks.run([&] {
    // Origins whose hosts record cluster references.
    for (const Host& h : inv.Hosts)
      if (!h.ClusterMoRef.empty()) clusterRefOrigins_.insert(h.Origin);

    for (const Host& h : inv.Hosts) hostsByCluster_[hostKey(h)].push_back(&h);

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

  // VMs by host, pool, datastore (home, then disks) and network; files by
  // datastore; distributed port groups by switch. The long lists split
  // further (ByName::fill).
  tasks.run(
      [&] { vmsByHost_.fill(inv.VMs, inv.Hosts.size(), [](const VM& vm, auto&& emit) { emit(vm.Host); }); });
  tasks.run([&] {
    vmsByPool_.fill(inv.VMs, inv.ResourcePools.size() + 1,
                    [](const VM& vm, auto&& emit) { emit(vm.ResourcePool); });
  });
  tasks.run([&] {
    vmsByDatastore_.fill(inv.VMs, inv.Datastores.size(), [](const VM& vm, auto&& emit) {
      // Each datastore once per VM: the home, then the disks' in order.
      if (!vm.Datastore.empty()) emit(vm.Datastore);
      for (size_t d = 0; d < vm.Disks.size(); ++d) {
        const std::string& ds = vm.Disks[d].Datastore;
        if (ds.empty() || ds == vm.Datastore) continue;
        bool earlier = false;
        for (size_t e = 0; e < d && !earlier; ++e) earlier = vm.Disks[e].Datastore == ds;
        if (!earlier) emit(ds);
      }
    });
  });
  tasks.run([&] {
    vmsByNetwork_.fill(inv.VMs, 0, [](const VM& vm, auto&& emit) {
      // Each network once per VM, in the order of its NICs.
      for (size_t k = 0; k < vm.NICs.size(); ++k) {
        const std::string& net = vm.NICs[k].Network;
        if (net.empty()) continue;
        bool earlier = false;
        for (size_t e = 0; e < k && !earlier; ++e) earlier = vm.NICs[e].Network == net;
        if (!earlier) emit(net);
      }
    });
  });
  tasks.run([&] {
    filesByDatastore_.fill(inv.Files, inv.Datastores.size(),
                           [](const inventory::DatastoreFile& f, auto&& emit) { emit(f.Datastore); });
  });
  tasks.run([&] {
    portGroupsBySwitch_.fill(inv.DVPortGroups, 0,
                             [](const inventory::DVPortGroup& pg, auto&& emit) { emit(pg.Switch); });
  });
  tasks.wait();
}

const Host* Index::host(std::string_view origin, std::string_view name) const {
  auto it = hosts_.find(NameKey(origin, name));
  return it == hosts_.end() ? nullptr : it->second;
}

const Host* Index::hostOf(const VM& vm) const {
  const std::vector<VM>& vms = inv_->VMs;
  if (!vms.empty() && &vm >= vms.data() && &vm < vms.data() + vms.size()) return vmHosts_[&vm - vms.data()];
  return host(vm.Origin, vm.Host);
}

Index::VMs Index::vmsByHost(std::string_view origin, std::string_view host) const {
  return vmsByHost_.find(NameKey(origin, host));
}
Index::VMs Index::vmsByDatastore(std::string_view origin, std::string_view ds) const {
  return vmsByDatastore_.find(NameKey(origin, ds));
}
Index::VMs Index::vmsByPool(std::string_view origin, std::string_view path) const {
  return vmsByPool_.find(NameKey(origin, path));
}
Index::VMs Index::vmsByNetwork(std::string_view origin, std::string_view net) const {
  return vmsByNetwork_.find(NameKey(origin, net));
}
Index::Files Index::filesByDatastore(std::string_view origin, std::string_view ds) const {
  return filesByDatastore_.find(NameKey(origin, ds));
}
Index::PortGroups Index::portGroupsBySwitch(std::string_view origin, std::string_view sw) const {
  return portGroupsBySwitch_.find(NameKey(origin, sw));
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
  {
    std::lock_guard lock(totalsMu_);
    if (auto it = totals_.find(key); it != totals_.end()) return it->second;
  }
  // Summed without the lock, so that the views and checks that read the
  // totals of different groups do not wait for each other; when two sum the
  // same group at once, the first to file its (equal) totals wins.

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
  std::lock_guard lock(totalsMu_);
  return totals_.try_emplace(key, std::move(t)).first->second;
}

}  // namespace km::report

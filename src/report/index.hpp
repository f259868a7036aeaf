#pragma once
// The report index: per-report lookups that every row builder, the health
// checks, the Overview and the row details share, so that they look related
// records up by key instead of scanning the inventory. Also the cluster keys,
// groups and totals.
//
// The index keeps the inventory alive (shared ownership), so pointers to its
// records and strings stay valid as long as the index. It is built once; its
// two caches (cluster totals, findings) are filled during the report build
// and are safe to read from any thread afterwards.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"
#include "inventory/records.hpp"
#include "report/sources.hpp"

namespace km::report {

// (origin, id): id is "ref:" + ClusterMoRef, or the cluster name ("" for
// standalone hosts). Origins keep equal names of different vCenters apart.
struct ClusterKey {
  std::string origin;
  std::string id;
  friend bool operator==(const ClusterKey&, const ClusterKey&) = default;
};

struct ClusterKeyHash {
  size_t operator()(const ClusterKey& k) const {
    return std::hash<std::string>{}(k.origin) * 31 ^ std::hash<std::string>{}(k.id);
  }
};

// A cluster, or the standalone hosts of one origin (cluster == nullptr).
struct ClusterGroup {
  ClusterKey key;
  const inventory::Cluster* cluster = nullptr;
};

// Per-group sums; "VMs" never count templates. Plain 64-bit sums.
struct ClusterTotals {
  int64_t vms = 0;          // VMs on the group's hosts, all power states
  int64_t vcpu = 0;         // vCPUs of the powered-on VMs
  int64_t cores = 0;        // CPU cores of the hosts
  int64_t vramMB = 0;       // configured MB of the powered-on VMs
  int64_t memBytes = 0;     // physical memory of the hosts
  int64_t provisioned = 0;  // provisioned bytes of the group's datastores
  int64_t dsCap = 0;        // capacity of the group's datastores
  int64_t dsUsed = 0;       // used bytes of the group's datastores
  int64_t cpuUsed = 0;      // CPU usage of the hosts, MHz
  int64_t cpuCap = 0;       // CPU capacity of the hosts, MHz
  int64_t memUsedMB = 0;    // memory usage of the hosts, MB
  std::vector<const inventory::Datastore*> datastores;
};

class Index {
 public:
  using VMs = std::span<const inventory::VM* const>;
  using Hosts = std::span<const inventory::Host* const>;
  using Datastores = std::span<const inventory::Datastore* const>;
  using Files = std::span<const inventory::DatastoreFile* const>;
  using PortGroups = std::span<const inventory::DVPortGroup* const>;

  Index(std::shared_ptr<const inventory::Inventory> inv, base::Time now);
  // Copies the inventory (for tests and tools that hold it by value).
  Index(const inventory::Inventory& inv, base::Time now);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const inventory::Inventory& inventory() const { return *inv_; }
  const std::shared_ptr<const inventory::Inventory>& inventoryPtr() const { return inv_; }
  // The reference time of every age and expiry.
  const base::Time& now() const { return now_; }
  // The vCenters of a combined inventory, for naming its objects.
  const SourceNames& sources() const { return sources_; }

  // Records link by name, and names are only unique within one source: every
  // lookup by name is also by origin, so that two vCenters of a combined
  // inventory that both have an "esx01" never see each other's records.

  // The host of that origin and name (the later one in inventory order), or nullptr.
  const inventory::Host* host(std::string_view origin, std::string_view name) const;
  // host(vm.Origin, vm.Host), looked up once per VM of the inventory.
  const inventory::Host* hostOf(const inventory::VM& vm) const;
  // VMs by (VM.Origin, VM.Host), inventory order, templates included.
  VMs vmsByHost(std::string_view origin, std::string_view host) const;
  // Each VM once per datastore it uses: home first, then disks in order.
  VMs vmsByDatastore(std::string_view origin, std::string_view datastore) const;
  // VMs by VM.ResourcePool (the pool's Path).
  VMs vmsByPool(std::string_view origin, std::string_view path) const;
  // Each VM once per distinct non-empty network of its NICs.
  VMs vmsByNetwork(std::string_view origin, std::string_view network) const;
  // Hosts by cluster key, inventory order.
  Hosts hostsByCluster(const ClusterKey& key) const;
  // Each datastore once per cluster of the hosts it lists.
  Datastores datastoresByCluster(const ClusterKey& key) const;
  // Files by DatastoreFile.Datastore, inventory order.
  Files filesByDatastore(std::string_view origin, std::string_view datastore) const;
  // Distributed port groups by DVPortGroup.Switch, inventory order.
  PortGroups portGroupsBySwitch(std::string_view origin, std::string_view dvswitch) const;
  // At least one host of this origin has a ClusterMoRef.
  bool hasClusterRefs(std::string_view origin) const;

  ClusterKey hostKey(const inventory::Host& h) const;
  ClusterKey clusterKey(const inventory::Cluster& c) const;
  // Every cluster in inventory order, then one standalone group per origin
  // in the order of its first standalone host.
  const std::vector<ClusterGroup>& clusterGroups() const { return groups_; }
  // The totals of one group; computed once and cached.
  const ClusterTotals& totals(const ClusterKey& key) const;

  // The findings cache: computed by `compute` on first use (during the
  // build, by the health view) and shared by every later reader. T is the
  // findings list type of the health checks.
  template <class T, class F>
  const T& findingsCache(F&& compute) const {
    std::call_once(findingsOnce_, [&] { findings_ = std::make_shared<const T>(compute()); });
    return *static_cast<const T*>(findings_.get());
  }

 private:
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // (origin, name), both borrowed from the inventory or the caller, with
  // their hash, computed once.
  struct NameKey {
    NameKey(std::string_view o, std::string_view n) : origin(o), name(n), hash(hashOf(o, n)) {}
    NameKey(std::string_view o, std::string_view n, size_t h) : origin(o), name(n), hash(h) {}
    static size_t hashOf(std::string_view o, std::string_view n) {
      return std::hash<std::string_view>{}(o)*31 ^ std::hash<std::string_view>{}(n);
    }
    std::string_view origin;
    std::string_view name;
    size_t hash;
    friend bool operator==(const NameKey& a, const NameKey& b) {
      return a.hash == b.hash && a.name == b.name && a.origin == b.origin;
    }
  };
  struct NameKeyHash {
    size_t operator()(const NameKey& k) const { return k.hash; }
  };
  // Records by (origin, name), each key's records in record order. Kept in
  // shards by the key's hash, so that the shards fill at the same time.
  template <class T>
  class ByName {
   public:
    std::span<const T* const> find(const NameKey& k) const;
    // Files each record under its keys, (record.Origin, name) for each name
    // that keysOf(record, emit) calls emit(name) with, in order. `expect` is
    // about how many distinct keys there are.
    template <class KeysOf>
    void fill(std::span<const T> records, size_t expect, const KeysOf& keysOf);

   private:
    using Map = std::unordered_map<NameKey, std::vector<const T*>, NameKeyHash>;
    size_t shardOf(size_t hash) const;
    std::vector<Map> shards_;
  };

  void build();

  std::shared_ptr<const inventory::Inventory> inv_;
  base::Time now_;
  SourceNames sources_;

  std::unordered_map<NameKey, const inventory::Host*, NameKeyHash> hosts_;
  std::vector<const inventory::Host*> vmHosts_;  // per VM, in inventory order
  ByName<inventory::VM> vmsByHost_, vmsByDatastore_, vmsByPool_, vmsByNetwork_;
  ByName<inventory::DatastoreFile> filesByDatastore_;
  ByName<inventory::DVPortGroup> portGroupsBySwitch_;
  std::unordered_map<ClusterKey, std::vector<const inventory::Host*>, ClusterKeyHash> hostsByCluster_;
  std::unordered_map<ClusterKey, std::vector<const inventory::Datastore*>, ClusterKeyHash>
      datastoresByCluster_;
  std::unordered_set<std::string_view, SvHash, std::equal_to<>> clusterRefOrigins_;
  std::vector<ClusterGroup> groups_;

  mutable std::mutex totalsMu_;
  mutable std::unordered_map<ClusterKey, ClusterTotals, ClusterKeyHash> totals_;

  mutable std::once_flag findingsOnce_;
  mutable std::shared_ptr<const void> findings_;
};

}  // namespace km::report

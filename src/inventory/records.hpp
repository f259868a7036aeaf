#pragma once
// The inventory: the one data model of a scan, the demo and an imported scan
// file. Records are plain data and link to each other by name only. Field
// order is the scan file's key order (see fields.hpp for the JSON form).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace km::inventory {

// A list that remembers whether it was filled. A list that was never filled
// is written as null, a filled but empty one as []; readers treat both as
// empty. Producers need do nothing for a non-empty list (it always counts as
// filled); for a list that was collected and came out empty call markFilled().
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT(implicit)
  List& operator=(std::vector<T> v) {
    std::vector<T>::operator=(std::move(v));
    return *this;
  }
  List& operator=(std::initializer_list<T> il) {
    std::vector<T>::assign(il);
    return *this;
  }

  bool filled = false;

  void markFilled() { filled = true; }
  // Written as an array rather than null.
  bool present() const { return filled || !this->empty(); }
  // Back to "never filled".
  void setAbsent() {
    this->clear();
    filled = false;
  }
};

// How the inventory came to be: "live", "demo" or "imported".
using SourceKind = std::string;
inline constexpr std::string_view kSourceLive = "live";
inline constexpr std::string_view kSourceDemo = "demo";
inline constexpr std::string_view kSourceImported = "imported";

// The only scan file format version.
inline constexpr int64_t kSchemaVersion = 1;

struct Source {
  SourceKind Kind;
  std::string Server;
  std::string Username;  // omitted when empty
  std::string FullName;
  std::string Version;
  std::string Build;
  std::string APIVersion;
  std::string APIType;
  std::string InstanceID;
  base::Time CollectedAt;
  base::Duration Duration = 0;

  // The key that records' Origin names: InstanceID, else Server.
  const std::string& OriginKey() const { return InstanceID.empty() ? Server : InstanceID; }
};

struct Tools {
  std::string Status;
  std::string VersionStatus;
  std::string RunningStatus;
  std::string Version;
  std::string UpgradePolicy;
};

struct Disk {
  std::string Label;
  int64_t CapacityBytes = 0;
  bool Thin = false;
  std::string RDM;  // omitted when empty
  std::string Datastore;
  std::string FileName;
  std::string Controller;
  std::string ControllerType;
  std::string Mode;
  std::string Sharing;
};

struct NIC {
  std::string Label;
  std::string Type;
  std::string Network;
  std::string MAC;
  bool Connected = false;
  bool StartConnected = false;
  List<std::string> IPs;
};

struct Partition {
  std::string Path;
  int64_t CapacityBytes = 0;
  int64_t FreeBytes = 0;
};

struct Snapshot {
  std::string Name;
  std::string Description;
  base::Time Created;
  int64_t SizeBytes = 0;
  bool Quiesced = false;
  std::string PowerState;
  bool Current = false;
  std::string Parent;
  std::optional<bool> Memory;  // omitted when absent
};

struct MediaDevice {
  std::string Label;
  std::string Kind;
  std::string Type;
  std::string Backing;
  bool Connected = false;
};

struct VM {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string MoRef;
  std::string UUID;
  std::string InstanceUUID;
  bool Template = false;
  std::string PowerState;
  std::string Connection;
  std::string Cluster;
  std::string Host;
  std::string Folder;
  std::string ResourcePool;
  std::string Datastore;
  std::string VMXPath;
  std::string Annotation;
  std::string GuestID;
  std::string ConfiguredOS;
  std::string GuestOS;
  std::string GuestHostname;
  std::string PrimaryIP;
  std::string Firmware;
  std::string HWVersion;
  bool CBTEnabled = false;
  base::Time BootTime;
  base::Time ConfigChanged;
  int64_t VCPU = 0;
  int64_t CoresPerSocket = 0;
  int64_t CPUReservationMHz = 0;
  int64_t CPULimitMHz = 0;
  std::string CPUShares;
  bool CPUHotAdd = false;
  int64_t CPUUsageMHz = 0;
  int64_t MemoryMB = 0;
  int64_t MemReservationMB = 0;
  int64_t MemLimitMB = 0;
  std::string MemShares;
  bool MemHotAdd = false;
  int64_t ActiveMemMB = 0;
  int64_t BalloonedMB = 0;
  int64_t SwappedMB = 0;
  int64_t ProvisionedBytes = 0;
  int64_t UsedBytes = 0;
  inventory::Tools Tools;
  List<Disk> Disks;
  List<NIC> NICs;
  List<Partition> Partitions;
  List<Snapshot> Snapshots;
  List<MediaDevice> Media;

  bool PoweredOn() const { return PowerState == "poweredOn"; }
};

struct HostNIC {
  std::string Device;
  std::string Driver;
  std::string MAC;
  int64_t SpeedMbps = 0;
  bool Duplex = false;
  std::string Switch;
};

struct HBA {
  std::string Device;
  std::string Type;
  std::string Model;
  std::string Driver;
  std::string Status;
  std::string WWN;
};

struct VMKernel {
  std::string Device;
  std::string PortGroup;
  std::string IP;
  std::string Netmask;
  std::string MAC;
  int64_t MTU = 0;
  List<std::string> Services;
};

struct VSwitch {
  std::string Name;
  int64_t Ports = 0;
  int64_t MTU = 0;
  List<std::string> Uplinks;
  bool Promiscuous = false;
  bool MACChanges = false;
  bool ForgedTransmits = false;
};

struct PortGroup {
  std::string Name;
  std::string Switch;
  int64_t VLAN = 0;
  List<std::string> ActiveUplinks;
};

struct Multipath {
  std::string Datastore;
  std::string LUN;
  std::string Policy;
  int64_t Paths = 0;
  int64_t Active = 0;
  int64_t Dead = 0;
};

struct Host {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string MoRef;
  std::string Cluster;
  std::string ClusterMoRef;  // omitted when empty
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string BIOSVersion;
  base::Time BIOSDate;
  std::string CPUModel;
  int64_t CPUSockets = 0;
  int64_t CPUCores = 0;
  int64_t CPUThreads = 0;
  int64_t CPUMHz = 0;
  int64_t MemoryBytes = 0;
  int64_t CPUUsageMHz = 0;
  int64_t MemUsageMB = 0;
  std::string Version;
  std::string Build;
  std::string FullName;
  std::string ConnectionState;
  std::string PowerState;
  bool InMaintenance = false;
  base::Time BootTime;
  int64_t VMCount = 0;
  List<std::string> NTPServers;
  List<std::string> DNSServers;
  List<HostNIC> NICs;
  List<HBA> HBAs;
  List<VMKernel> VMKernels;
  List<VSwitch> VSwitches;
  List<PortGroup> PortGroups;
  List<Multipath> Multipaths;

  int64_t TotalCPUMHz() const { return CPUCores * CPUMHz; }
};

struct Cluster {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string MoRef;
  bool HAEnabled = false;
  bool AdmissionCtrl = false;
  bool DRSEnabled = false;
  std::string DRSBehavior;
  std::string EVCMode;
  int64_t Hosts = 0;
  int64_t EffectiveHosts = 0;
  int64_t TotalCPUMHz = 0;
  int64_t TotalMemBytes = 0;
  int64_t CPUCores = 0;
};

struct ResourcePool {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string Path;
  std::string Cluster;
  std::string CPUShares;
  std::string MemShares;
  int64_t CPUReservationMHz = 0;
  int64_t CPULimitMHz = 0;
  bool CPUExpandable = false;
  int64_t MemReservationMB = 0;
  int64_t MemLimitMB = 0;
  bool MemExpandable = false;
  int64_t VMs = 0;
};

struct Datastore {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string MoRef;
  std::string Type;
  std::string URL;
  int64_t CapacityBytes = 0;
  int64_t FreeBytes = 0;
  int64_t UncommittedBytes = 0;
  bool Accessible = false;
  std::string MaintenanceMode;
  List<std::string> Hosts;
  int64_t VMCount = 0;
  List<std::string> Extents;

  // Space that would be used if every thin disk grew to its size.
  int64_t ProvisionedBytes() const { return CapacityBytes - FreeBytes + UncommittedBytes; }
};

struct DVSwitch {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string Version;
  std::string Vendor;
  int64_t Hosts = 0;
  int64_t MTU = 0;
  int64_t Uplinks = 0;
  bool NIOC = false;
  int64_t PortGroups = 0;
  int64_t Ports = 0;
};

struct DVPortGroup {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string Switch;
  std::string VLAN;
  int64_t Ports = 0;
  std::string Binding;
  std::string Teaming;
};

struct License {
  std::string Origin;  // omitted when empty
  std::string Name;
  std::string MaskedKey;
  std::string EditionKey;
  int64_t Used = 0;
  int64_t Total = 0;
  std::string CostUnit;
  base::Time Expires;
};

struct DatastoreFile {
  std::string Origin;  // omitted when empty
  std::string Datastore;
  std::string Path;
  std::string Type;
  int64_t SizeBytes = 0;
  base::Time Modified;
  std::string Orphan;  // omitted when empty
};

struct UnlistedDatastore {
  std::string Origin;  // omitted when empty
  std::string Datastore;
  std::string Reason;
};

// The scan file's fixed errors.
extern const base::ErrorId errScanTooLarge;  // "this scan file is larger than Kestrelmark supports"
extern const base::ErrorId errBadSources;    // "this scan file's list of vCenters is not valid"

// The scan file's schema version is not the one this program reads.
struct VersionError {
  int64_t Got = 0;
};

struct Inventory {
  int64_t SchemaVersion = 0;
  inventory::Source Source;
  List<VM> VMs;
  List<Host> Hosts;
  List<Cluster> Clusters;
  List<ResourcePool> ResourcePools;
  List<Datastore> Datastores;
  List<DVSwitch> DVSwitches;
  List<DVPortGroup> DVPortGroups;
  List<License> Licenses;
  List<DatastoreFile> Files;
  List<UnlistedDatastore> FilesUnlisted;                   // omitted when empty
  List<inventory::Source> Sources;                         // omitted when empty
  List<std::string> NotCollected;                          // omitted when empty
  std::map<std::string, std::string> NotCollectedReasons;  // omitted when empty

  // Version, size and origin rules (errors: VersionError, errScanTooLarge, errBadSources).
  base::Status Check() const;
  // Every source has a non-empty unique origin key; every non-empty Origin names one.
  base::Status checkOrigins() const;
  // The newest collection time of Source and Sources, or `fallback` when all are zero.
  base::Time AsOf(const base::Time& fallback) const;
  // Sets Source.Kind and every Sources[i].Kind to "imported".
  void MarkImported();
};

}  // namespace km::inventory

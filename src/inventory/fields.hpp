/*
 * Binds every record member to its JSON key by handing the two to a visitor, one call per field
 * and in a fixed order. The overload is picked at compile time from the record's type, and nothing
 * here looks at the values. Nested records and lists are passed whole, so the visitor must call
 * fields again on them to descend, starting from Inventory for a complete file. The functions
 * return nothing and can't be stopped early: a visitor that fails has to remember that itself and
 * ignore the calls that follow. A new record type needs an overload here and an entry in the
 * Record concept at the end.
 */
#pragma once
// The JSON form of every inventory record, in one place: each record's fields
// in scan-file order with their keys and omission rule. The scan-file writer
// and the reader both walk these lists, so a field is added or renamed here
// and nowhere else.
//
// A visitor is called as v(key, field) or v(key, field, kOmitEmpty); `field`
// is const when the record is. Field types are std::string, int64_t (also
// base::Duration), bool, std::optional<bool>, base::Time, a nested record,
// List<record>, List<std::string> and std::map<std::string, std::string>.
#include <concepts>
#include <type_traits>

#include "inventory/records.hpp"

namespace km::inventory {

// "omitted when empty": left out when "", an empty or absent list, an empty
// map or an absent optional. Optional bools are always left out when absent.
inline constexpr bool kOmitEmpty = true;

// Strips const before comparing, so one overload serves both a writer holding a const record and a
// reader filling a mutable one. For a const Disk, R is deduced as const Disk, which still matches
// Disk.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The constraint is what tells the overloads apart, since their parameter lists are otherwise
// identical. The visitor is taken by non-const reference, so it must be a named object, and state
// it gathers lasts from one field to the next.
template <class R, class V>
requires RecordOf<R, Source>
void fields(R& r, V& v) {
  v("kind", r.Kind);
  // Server doubles as the origin key when InstanceID is empty, see Source::OriginKey. Other
  // records name their source by that key, so changing how either field is carried also affects
  // checkOrigins.
  v("server", r.Server);
  v("username", r.Username, kOmitEmpty);
  v("fullName", r.FullName);
  v("version", r.Version);
  v("build", r.Build);
  v("apiVersion", r.APIVersion);
  v("apiType", r.APIType);
  v("instanceId", r.InstanceID);
  v("collectedAt", r.CollectedAt);
  v("duration", r.Duration);
}

template <class R, class V>
requires RecordOf<R, Tools>
void fields(R& r, V& v) {
  v("status", r.Status);
  v("versionStatus", r.VersionStatus);
  v("runningStatus", r.RunningStatus);
  v("version", r.Version);
  v("upgradePolicy", r.UpgradePolicy);
}

template <class R, class V>
requires RecordOf<R, Disk>
void fields(R& r, V& v) {
  v("label", r.Label);
  v("capacityBytes", r.CapacityBytes);
  v("thin", r.Thin);
  // Left out when "", while the plain bool above has no omission rule and is passed on even when
  // false.
  v("rdm", r.RDM, kOmitEmpty);
  v("datastore", r.Datastore);
  v("fileName", r.FileName);
  v("controller", r.Controller);
  v("controllerType", r.ControllerType);
  v("mode", r.Mode);
  v("sharing", r.Sharing);
}

template <class R, class V>
requires RecordOf<R, NIC>
void fields(R& r, V& v) {
  v("label", r.Label);
  v("type", r.Type);
  v("network", r.Network);
  v("mac", r.MAC);
  v("connected", r.Connected);
  v("startConnected", r.StartConnected);
  // Without kOmitEmpty the key stays, and the list's state shows in the file: null when it was
  // never filled, [] when it was filled but came out empty.
  v("ips", r.IPs);
}

template <class R, class V>
requires RecordOf<R, Partition>
void fields(R& r, V& v) {
  v("path", r.Path);
  v("capacityBytes", r.CapacityBytes);
  v("freeBytes", r.FreeBytes);
}

template <class R, class V>
requires RecordOf<R, Snapshot>
void fields(R& r, V& v) {
  v("name", r.Name);
  v("description", r.Description);
  v("created", r.Created);
  v("sizeBytes", r.SizeBytes);
  v("quiesced", r.Quiesced);
  v("powerState", r.PowerState);
  v("current", r.Current);
  v("parent", r.Parent);
  // Has three states: absent drops the key, while true and false are both written. An optional
  // holding false is not empty.
  v("memory", r.Memory, kOmitEmpty);
}

template <class R, class V>
requires RecordOf<R, MediaDevice>
void fields(R& r, V& v) {
  v("label", r.Label);
  v("kind", r.Kind);
  v("type", r.Type);
  v("backing", r.Backing);
  v("connected", r.Connected);
}

template <class R, class V>
requires RecordOf<R, VM>
void fields(R& r, V& v) {
  // An empty Origin drops the key. A non-empty one must equal the origin key of a listed source,
  // or checkOrigins reports an error.
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("moref", r.MoRef);
  v("uuid", r.UUID);
  v("instanceUuid", r.InstanceUUID);
  v("template", r.Template);
  v("powerState", r.PowerState);
  v("connection", r.Connection);
  v("cluster", r.Cluster);
  v("host", r.Host);
  v("folder", r.Folder);
  v("resourcePool", r.ResourcePool);
  v("datastore", r.Datastore);
  v("vmxPath", r.VMXPath);
  v("annotation", r.Annotation);
  v("guestId", r.GuestID);
  v("configuredOs", r.ConfiguredOS);
  v("guestOs", r.GuestOS);
  v("guestHostname", r.GuestHostname);
  v("primaryIp", r.PrimaryIP);
  v("firmware", r.Firmware);
  v("hwVersion", r.HWVersion);
  v("cbtEnabled", r.CBTEnabled);
  v("bootTime", r.BootTime);
  v("configChanged", r.ConfigChanged);
  v("vcpu", r.VCPU);
  v("coresPerSocket", r.CoresPerSocket);
  v("cpuReservationMhz", r.CPUReservationMHz);
  v("cpuLimitMhz", r.CPULimitMHz);
  // Shares are text here and in resource pools, unlike the integer reservation and limit beside
  // them.
  v("cpuShares", r.CPUShares);
  v("cpuHotAdd", r.CPUHotAdd);
  v("cpuUsageMhz", r.CPUUsageMHz);
  v("memoryMb", r.MemoryMB);
  v("memReservationMb", r.MemReservationMB);
  v("memLimitMb", r.MemLimitMB);
  v("memShares", r.MemShares);
  v("memHotAdd", r.MemHotAdd);
  v("activeMemMb", r.ActiveMemMB);
  v("balloonedMb", r.BalloonedMB);
  v("swappedMb", r.SwappedMB);
  v("provisionedBytes", r.ProvisionedBytes);
  v("usedBytes", r.UsedBytes);
  // A single nested record rather than a list, so it has no null or absent state.
  v("tools", r.Tools);
  v("disks", r.Disks);
  v("nics", r.NICs);
  v("partitions", r.Partitions);
  v("snapshots", r.Snapshots);
  v("media", r.Media);
}

template <class R, class V>
requires RecordOf<R, HostNIC>
void fields(R& r, V& v) {
  v("device", r.Device);
  v("driver", r.Driver);
  v("mac", r.MAC);
  v("speedMbps", r.SpeedMbps);
  v("duplex", r.Duplex);
  v("switch", r.Switch);
}

template <class R, class V>
requires RecordOf<R, HBA>
void fields(R& r, V& v) {
  v("device", r.Device);
  v("type", r.Type);
  v("model", r.Model);
  v("driver", r.Driver);
  v("status", r.Status);
  v("wwn", r.WWN);
}

template <class R, class V>
requires RecordOf<R, VMKernel>
void fields(R& r, V& v) {
  v("device", r.Device);
  v("portGroup", r.PortGroup);
  v("ip", r.IP);
  v("netmask", r.Netmask);
  v("mac", r.MAC);
  v("mtu", r.MTU);
  v("services", r.Services);
}

template <class R, class V>
requires RecordOf<R, VSwitch>
void fields(R& r, V& v) {
  v("name", r.Name);
  v("ports", r.Ports);
  v("mtu", r.MTU);
  v("uplinks", r.Uplinks);
  v("promiscuous", r.Promiscuous);
  v("macChanges", r.MACChanges);
  v("forgedTransmits", r.ForgedTransmits);
}

template <class R, class V>
requires RecordOf<R, PortGroup>
void fields(R& r, V& v) {
  v("name", r.Name);
  v("switch", r.Switch);
  // An integer here, but text in DVPortGroup under the same key, so the two can't share typed
  // handling.
  v("vlan", r.VLAN);
  v("activeUplinks", r.ActiveUplinks);
}

template <class R, class V>
requires RecordOf<R, Multipath>
void fields(R& r, V& v) {
  v("datastore", r.Datastore);
  v("lun", r.LUN);
  v("policy", r.Policy);
  v("paths", r.Paths);
  v("active", r.Active);
  v("dead", r.Dead);
}

template <class R, class V>
requires RecordOf<R, Host>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("moref", r.MoRef);
  v("cluster", r.Cluster);
  // Dropped when empty, whereas the cluster name above is kept even as "".
  v("clusterMoref", r.ClusterMoRef, kOmitEmpty);
  v("vendor", r.Vendor);
  v("model", r.Model);
  v("serial", r.Serial);
  v("biosVersion", r.BIOSVersion);
  v("biosDate", r.BIOSDate);
  v("cpuModel", r.CPUModel);
  v("cpuSockets", r.CPUSockets);
  v("cpuCores", r.CPUCores);
  v("cpuThreads", r.CPUThreads);
  // The host's total is not stored but computed by TotalCPUMHz as cores times this value: 16 cores
  // at 2600 give 41600. A cluster does carry its total as a field.
  v("cpuMhz", r.CPUMHz);
  v("memoryBytes", r.MemoryBytes);
  v("cpuUsageMhz", r.CPUUsageMHz);
  v("memUsageMb", r.MemUsageMB);
  v("version", r.Version);
  v("build", r.Build);
  v("fullName", r.FullName);
  v("connectionState", r.ConnectionState);
  v("powerState", r.PowerState);
  v("inMaintenance", r.InMaintenance);
  v("bootTime", r.BootTime);
  v("vmCount", r.VMCount);
  v("ntpServers", r.NTPServers);
  v("dnsServers", r.DNSServers);
  v("nics", r.NICs);
  v("hbas", r.HBAs);
  v("vmkernels", r.VMKernels);
  v("vswitches", r.VSwitches);
  v("portGroups", r.PortGroups);
  v("multipaths", r.Multipaths);
}

template <class R, class V>
requires RecordOf<R, Cluster>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("moref", r.MoRef);
  v("haEnabled", r.HAEnabled);
  // The key and the member name differ here. Only the string literal reaches the file, so renaming
  // a member leaves the format alone, but editing a literal changes it.
  v("admissionControl", r.AdmissionCtrl);
  v("drsEnabled", r.DRSEnabled);
  v("drsBehavior", r.DRSBehavior);
  v("evcMode", r.EVCMode);
  // A count, while the same key in a datastore holds a list of names.
  v("hosts", r.Hosts);
  v("effectiveHosts", r.EffectiveHosts);
  v("totalCpuMhz", r.TotalCPUMHz);
  v("totalMemBytes", r.TotalMemBytes);
  v("cpuCores", r.CPUCores);
}

template <class R, class V>
requires RecordOf<R, ResourcePool>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("path", r.Path);
  v("cluster", r.Cluster);
  v("cpuShares", r.CPUShares);
  v("memShares", r.MemShares);
  v("cpuReservationMhz", r.CPUReservationMHz);
  v("cpuLimitMhz", r.CPULimitMHz);
  v("cpuExpandable", r.CPUExpandable);
  v("memReservationMb", r.MemReservationMB);
  v("memLimitMb", r.MemLimitMB);
  v("memExpandable", r.MemExpandable);
  // A count of VMs, not the list of records that the top level holds under this key.
  v("vms", r.VMs);
}

template <class R, class V>
requires RecordOf<R, Datastore>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("moref", r.MoRef);
  v("type", r.Type);
  v("url", r.URL);
  v("capacityBytes", r.CapacityBytes);
  v("freeBytes", r.FreeBytes);
  // ProvisionedBytes is derived from these three sizes and so has no key: capacity 1000, free 400
  // and uncommitted 300 give 1000 - 400 + 300 = 900.
  v("uncommittedBytes", r.UncommittedBytes);
  v("accessible", r.Accessible);
  v("maintenanceMode", r.MaintenanceMode);
  v("hosts", r.Hosts);
  v("vmCount", r.VMCount);
  v("extents", r.Extents);
}

template <class R, class V>
requires RecordOf<R, DVSwitch>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("version", r.Version);
  v("vendor", r.Vendor);
  v("hosts", r.Hosts);
  v("mtu", r.MTU);
  // Uplinks and portGroups are counts here, although a VSwitch lists its uplinks by name and a
  // Host lists its port groups as records.
  v("uplinks", r.Uplinks);
  v("nioc", r.NIOC);
  v("portGroups", r.PortGroups);
  v("ports", r.Ports);
}

template <class R, class V>
requires RecordOf<R, DVPortGroup>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("switch", r.Switch);
  v("vlan", r.VLAN);
  v("ports", r.Ports);
  v("binding", r.Binding);
  v("teaming", r.Teaming);
}

template <class R, class V>
requires RecordOf<R, License>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("name", r.Name);
  v("maskedKey", r.MaskedKey);
  v("editionKey", r.EditionKey);
  v("used", r.Used);
  v("total", r.Total);
  v("costUnit", r.CostUnit);
  v("expires", r.Expires);
}

template <class R, class V>
requires RecordOf<R, DatastoreFile>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("datastore", r.Datastore);
  v("path", r.Path);
  v("type", r.Type);
  v("sizeBytes", r.SizeBytes);
  v("modified", r.Modified);
  // Text rather than a flag, so "" is the state that drops the key.
  v("orphan", r.Orphan, kOmitEmpty);
}

template <class R, class V>
requires RecordOf<R, UnlistedDatastore>
void fields(R& r, V& v) {
  v("origin", r.Origin, kOmitEmpty);
  v("datastore", r.Datastore);
  v("reason", r.Reason);
}

template <class R, class V>
requires RecordOf<R, Inventory>
void fields(R& r, V& v) {
  // The member starts at 0, not at kSchemaVersion, so a producer has to set it to 1 before the
  // inventory can pass as the current version.
  v("schemaVersion", r.SchemaVersion);
  v("source", r.Source);
  v("vms", r.VMs);
  v("hosts", r.Hosts);
  v("clusters", r.Clusters);
  // From here to filesUnlisted the seven lists share the limit kMaxOtherRecords, while vms, hosts
  // and clusters each have their own. With 1,500,000 files, 500,000 records remain for the other
  // six together.
  v("resourcePools", r.ResourcePools);
  v("datastores", r.Datastores);
  v("dvSwitches", r.DVSwitches);
  v("dvPortGroups", r.DVPortGroups);
  v("licenses", r.Licenses);
  v("files", r.Files);
  // With kOmitEmpty a filled but empty list disappears just like one never filled, so the
  // difference between [] and null is lost for this list and the two below.
  v("filesUnlisted", r.FilesUnlisted, kOmitEmpty);
  // Uses the same record type as the single source above. AsOf and MarkImported cover both places,
  // so code that handles sources should look at both.
  v("sources", r.Sources, kOmitEmpty);
  v("notCollected", r.NotCollected, kOmitEmpty);
  v("notCollectedReasons", r.NotCollectedReasons, kOmitEmpty);
}

// A type that has a field list above.
template <class T>
concept Record = std::same_as<T, Source> || std::same_as<T, Tools> || std::same_as<T, Disk> ||
    std::same_as<T, NIC> || std::same_as<T, Partition> || std::same_as<T, Snapshot> ||
    std::same_as<T, MediaDevice> || std::same_as<T, VM> || std::same_as<T, HostNIC> || std::same_as<T, HBA> ||
    std::same_as<T, VMKernel> || std::same_as<T, VSwitch> || std::same_as<T, PortGroup> ||
    std::same_as<T, Multipath> || std::same_as<T, Host> || std::same_as<T, Cluster> ||
    std::same_as<T, ResourcePool> || std::same_as<T, Datastore> || std::same_as<T, DVSwitch> ||
    std::same_as<T, DVPortGroup> || std::same_as<T, License> || std::same_as<T, DatastoreFile> ||
    std::same_as<T, UnlistedDatastore> || std::same_as<T, Inventory>;

}  // namespace km::inventory

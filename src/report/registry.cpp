#include "report/registry.hpp"

#include "report/builders.hpp"

namespace km::report {

namespace {

constexpr std::string_view k_vms[] = {"Name",   "Power",       "Cluster", "Host",     "vCPU",
                                      "Memory", "Provisioned", "In use",  "Guest OS", "Tools"};
constexpr std::string_view k_cpu[] = {"VM",    "vCPU",   "Sockets", "Cores/socket", "Reservation",
                                      "Limit", "Shares", "Hot add", "Usage"};
constexpr std::string_view k_memory[] = {"VM",      "Configured",  "Active", "Ballooned",
                                         "Swapped", "Reservation", "Limit"};
constexpr std::string_view k_hosts[] = {"Host",   "Cluster", "Model",  "CPU",  "Cores",
                                        "Memory", "VMs",     "Uptime", "State"};
constexpr std::string_view k_clusters[] = {"Cluster", "Hosts",    "VMs",         "HA",
                                           "DRS",     "EVC mode", "vCPU : pCore"};
constexpr std::string_view k_pools[] = {"Pool",      "Cluster",         "CPU shares", "Mem shares",
                                        "CPU limit", "Mem reservation", "VMs"};
constexpr std::string_view k_disks[] = {"VM", "Disk", "Capacity", "Thin", "Datastore", "Controller", "Mode"};
constexpr std::string_view k_partitions[] = {"VM", "Path", "Capacity", "Free", "Free %"};
constexpr std::string_view k_datastores[] = {"Name",   "Type",        "Capacity", "Free",
                                             "Free %", "Provisioned", "Hosts",    "VMs"};
constexpr std::string_view k_hba[] = {"Host", "Device", "Type", "Model", "Driver", "WWN / IQN", "Status"};
constexpr std::string_view k_multipath[] = {"Host", "Datastore", "LUN", "Policy", "Paths", "Active", "State"};
constexpr std::string_view k_files[] = {"Datastore", "Path", "Type", "Size", "Modified"};
constexpr std::string_view k_nics[] = {"VM", "Adapter", "Type", "Network", "MAC", "Connected", "IPv4"};
constexpr std::string_view k_vswitch[] = {"Host",    "Switch",      "Ports",       "MTU",
                                          "Uplinks", "Promiscuous", "MAC changes", "Forged transmits"};
constexpr std::string_view k_portgroups[] = {"Host", "Port group", "Switch", "VLAN", "Active uplinks"};
constexpr std::string_view k_dvswitch[] = {"Switch",  "Version", "Hosts",      "MTU",
                                           "Uplinks", "NIOC",    "Port groups"};
constexpr std::string_view k_dvport[] = {"Port group", "Switch", "VLAN", "Ports", "Binding", "Teaming"};
constexpr std::string_view k_vmk[] = {"Host", "Adapter", "Port group", "IP", "Services", "MTU"};
constexpr std::string_view k_hostnics[] = {"Host", "NIC", "Driver", "Speed", "Duplex", "Switch", "MAC"};
constexpr std::string_view k_snapshots[] = {"VM", "Snapshot", "Created", "Age", "Size", "Quiesced"};
constexpr std::string_view k_tools[] = {"VM", "Status", "Version", "Upgrade policy", "Guest OS"};
constexpr std::string_view k_orphans[] = {"Datastore", "File", "Size", "Modified", "Reason"};
constexpr std::string_view k_health[] = {"Severity", "Object", "Finding", "Suggested fix"};
constexpr std::string_view k_media[] = {"VM", "Device", "Type", "Backing", "Connected"};
constexpr std::string_view k_hwversion[] = {"VM", "HW version", "Host max", "Cluster", "Upgrade"};
constexpr std::string_view k_overcommit[] = {"Cluster", "vCPU : pCore", "vRAM : pRAM",
                                             "Provisioned : capacity", "Status"};
constexpr std::string_view k_poweredoff[] = {"VM",          "Power",     "Last config change", "In use",
                                             "Provisioned", "Datastore", "Annotation"};
constexpr std::string_view k_licenses[] = {"Product", "Key", "Used", "Total", "Expires"};
constexpr std::string_view k_builds[] = {"Host", "Version", "Build", "Cluster", "Status"};
constexpr std::string_view k_source[] = {"Property", "Value"};

constexpr ViewDef kRegistry[] = {
    {"vms", "Compute", "Virtual machines", "vInfo",
     "Every VM with power state, placement, size, guest OS and Tools state. The starting point for most "
     "audits and migration plans.",
     k_vms, &vmRows, &vmSearchTexts},
    {"cpu", "Compute", "vCPU allocation", "vCPU",
     "Sockets, cores, reservations and limits per VM. Find oversized VMs and odd socket layouts.", k_cpu,
     &cpuRows},
    {"memory", "Compute", "Memory allocation", "vMemory",
     "Configured vs. active memory, ballooning and swapping. Ballooned or swapped memory means host "
     "contention.",
     k_memory, &memoryRows},
    {"hosts", "Compute", "ESXi hosts", "vHost", "Hardware, CPU, memory, VM count and uptime for every host.",
     k_hosts, &hostRows},
    {"clusters", "Compute", "Clusters", "vCluster",
     "HA, DRS and EVC settings per cluster, with host and VM counts.", k_clusters, &clusterRows},
    {"pools", "Compute", "Resource pools", "vRP",
     "Shares, limits and reservations per pool. Limits here quietly throttle every VM inside.", k_pools,
     &poolRows},
    {"disks", "Storage", "Virtual disks", "vDisk",
     "Every virtual disk with size, thin/thick, datastore, controller and disk mode.", k_disks, &diskRows},
    {"partitions", "Storage", "Guest partitions", "vPartition",
     "Free space inside the guest OS, reported by VMware Tools. Catches full drives before the application "
     "does.",
     k_partitions, &partitionRows},
    {"datastores", "Storage", "Datastores", "vDatastore",
     "Capacity, free space and provisioned space. Provisioned above capacity means thin disks can fill the "
     "datastore.",
     k_datastores, &datastoreRows},
    {"hba", "Storage", "Host HBAs", "vHBA",
     "Fibre Channel, iSCSI and SAS adapters with drivers and WWNs/IQNs — what the storage team asks for.",
     k_hba, &hbaRows},
    {"multipath", "Storage", "Multipathing", "vMultiPath",
     "Path policy and path state for every host-to-datastore connection.", k_multipath, &multipathRows},
    {"files", "Storage", "Datastore files", "vFileInfo",
     "Every file on every datastore: disks, snapshot deltas, ISOs, logs.", k_files, &fileRows},
    {"nics", "Network", "VM network adapters", "vNetwork",
     "Adapter type, network, MAC and IP for every VM NIC. Spot legacy E1000s and disconnected NICs.", k_nics,
     &nicRows},
    {"vswitch", "Network", "Standard switches", "vSwitch",
     "vSwitch ports, MTU, uplinks and security policy on each host.", k_vswitch, &vswitchRows},
    {"portgroups", "Network", "Port groups & VLANs", "vPort",
     "Standard port groups with VLAN IDs per host. Mismatched VLANs between hosts break vMotion.",
     k_portgroups, &portGroupRows},
    {"dvswitch", "Network", "Distributed switches", "dvSwitch",
     "Version, member hosts, MTU and Network I/O Control per distributed switch.", k_dvswitch, &dvSwitchRows},
    {"dvport", "Network", "Distributed port groups", "dvPort",
     "VLAN, port count, binding and teaming per distributed port group.", k_dvport, &dvPortRows},
    {"vmk", "Network", "VMkernel adapters", "vSC_VMK",
     "Management, vMotion and storage interfaces with IPs, services and MTU.", k_vmk, &vmkRows},
    {"hostnics", "Network", "Host physical NICs", "vNIC",
     "Physical uplinks with driver, link speed and duplex. Finds the one slow port in a fast cluster.",
     k_hostnics, &hostNICRows},
    {"snapshots", "Health & hygiene", "Snapshots", "vSnapshot",
     "Every snapshot with age and size. Old snapshots grow without limit and slow the VM down.", k_snapshots,
     &snapshotRows},
    {"tools", "Health & hygiene", "VMware Tools", "vTools",
     "Tools status, version and upgrade policy. Tools drive guest IPs, quiesced backups and clean shutdowns.",
     k_tools, &toolsRows},
    {"orphans", "Health & hygiene", "Orphaned files", "vHealth",
     "Disks and VM configuration files that no VM or template in this vCenter uses. Usually space you can "
     "reclaim — verify before deleting: another vCenter or a standalone host may share the datastore. vSAN "
     "and vVols datastores are not checked.",
     k_orphans, &orphanRows},
    {"health", "Health & hygiene", "Health checks", "vHealth",
     "Every finding in one list, worst first, each with a suggested fix.", k_health, &healthRows},
    {"media", "Health & hygiene", "Connected CD/DVD & USB", "vCD · vUSB",
     "Mounted ISOs and passthrough devices. Connected media blocks vMotion and DRS.", k_media, &mediaRows},
    {"hwversion", "Health & hygiene", "VM hardware versions", "vInfo",
     "Virtual hardware version vs. the newest the VM's host supports.", k_hwversion, &hwRows},
    {"overcommit", "Health & hygiene", "Overcommitment", "derived",
     "CPU, memory and storage ratios per cluster, computed from VM, host and datastore data.", k_overcommit,
     &overcommitRows},
    {"poweredoff", "Health & hygiene", "Powered-off VMs", "vInfo",
     "VMs that are off or suspended and the datastore space they use (In use; Provisioned also counts what "
     "thin disks may grow to). Old configuration changes hint at forgotten VMs.",
     k_poweredoff, &poweredOffRows},
    {"licenses", "Compliance", "Licenses", "vLicense",
     "License editions, usage against capacity and expiry dates. Keys are masked.", k_licenses, &licenseRows},
    {"builds", "Compliance", "ESXi versions & builds", "vHost",
     "Version and build per host against the support baseline.", k_builds, &buildRows},
    {"source", "Compliance", "vCenter details", "vSource",
     "What was scanned, when, and with which API — the cover page of every export.", k_source, &sourceRows},
};

}  // namespace

std::span<const ViewDef> registry() { return kRegistry; }

const ViewDef* viewSpec(std::string_view id) {
  for (const ViewDef& v : kRegistry)
    if (v.id == id) return &v;
  return nullptr;
}

std::string_view viewLabel(std::string_view id) {
  const ViewDef* v = viewSpec(id);
  return v ? v->label : id;
}

}  // namespace km::report

#include "report/registry.hpp"

#include "report/builders.hpp"
#include "report/findings.hpp"

namespace km::report {

namespace {

using inventory::Host;
using inventory::VM;

// Row counts of the large views, each the number of rows its builder makes
// (a test holds them to it). Templates have no rows in the per-VM views
// other than "vms".
size_t vmCount(const Index& ix) { return ix.inventory().VMs.size(); }

// Serves the views with one row per VM: "cpu", "memory", "tools" and "hwversion". With 10 VMs of
// which 2 are templates it returns 8, while vmCount returns 10 for "vms".
size_t vmsNotTemplates(const Index& ix) {
  size_t n = 0;
  // The negated flag converts to 1 for an ordinary VM and to 0 for a template.
  for (const VM& vm : ix.inventory().VMs) n += !vm.Template;
  return n;
}

// The list to count is a template argument, a pointer to a member such as &VM::Disks. Each
// instantiation is thus a plain function of the index, with the same signature as vmCount, and its
// address can stand in the constant table.
template <auto List>
size_t perVM(const Index& ix) {
  size_t n = 0;
  // Two VMs with 2 and 3 disks and a template with 1 give 5. For snapshots this matches the total
  // in snapshotFigure, which skips templates too.
  for (const VM& vm : ix.inventory().VMs)
    if (!vm.Template) n += (vm.*List).size();
  return n;
}

// The host counterpart of perVM. Nothing is filtered out, so a disconnected host counts with
// whatever lists it has; hosts with 2, 0 and 4 adapters give 6.
template <auto List>
size_t perHost(const Index& ix) {
  size_t n = 0;
  for (const Host& h : ix.inventory().Hosts) n += (h.*List).size();
  return n;
}

size_t fileCount(const Index& ix) { return ix.inventory().Files.size(); }

// Goes through findings(ix) and not the inventory, so unlike its neighbours it depends on the
// findings being available.
size_t findingCount(const Index& ix) { return findings(ix).size(); }

// The last six, what a CMDB is reconciled with, are shown when asked for.
constexpr std::string_view kVmsColumns[] = {
    "Name",     "Power", "Cluster",      "Host",     "vCPU",   "Memory",     "Provisioned", "In use",
    "Guest OS", "Tools", "IP addresses", "DNS name", "Folder", "Datastores", "HW version",  "Instance UUID"};
constexpr size_t kVmsOptional = 6;
constexpr std::string_view kCpuColumns[] = {"VM",    "vCPU",   "Sockets", "Cores/socket", "Reservation",
                                            "Limit", "Shares", "Hot add", "Usage"};
constexpr std::string_view kMemoryColumns[] = {"VM",      "Configured",  "Active", "Ballooned",
                                               "Swapped", "Reservation", "Limit"};
constexpr std::string_view kHostsColumns[] = {"Host", "Cluster", "Model", "CPU",      "Cores",      "Memory",
                                              "VMs",  "Uptime",  "State", "CPU used", "Memory used"};
// The heading "vCPU : pCore" also appears in kOvercommitColumns as a separate literal, so a rename
// has to be made in both places.
constexpr std::string_view kClustersColumns[] = {"Cluster", "Hosts",    "VMs",         "HA",
                                                 "DRS",     "EVC mode", "vCPU : pCore"};
constexpr std::string_view kPoolsColumns[] = {"Pool",      "Cluster",         "CPU shares", "Mem shares",
                                              "CPU limit", "Mem reservation", "VMs"};
// The rows are counted per disk and not per VM: a VM with three disks accounts for three rows, and
// one without disks for none.
constexpr std::string_view kDisksColumns[] = {"VM",        "Disk",       "Capacity", "Thin",
                                              "Datastore", "Controller", "Mode"};
constexpr std::string_view kPartitionsColumns[] = {"VM", "Path", "Capacity", "Free", "Free %"};
constexpr std::string_view kDatastoresColumns[] = {"Name",   "Type",        "Capacity", "Free",
                                                   "Free %", "Provisioned", "Hosts",    "VMs"};
constexpr std::string_view kHbaColumns[] = {"Host",   "Device",    "Type",  "Model",
                                            "Driver", "WWN / IQN", "Status"};
constexpr std::string_view kMultipathColumns[] = {"Host",  "Datastore", "LUN",  "Policy",
                                                  "Paths", "Active",    "State"};
constexpr std::string_view kFilesColumns[] = {"Datastore", "Path", "Type", "Size", "Modified"};
// VM and Host both have a member called NICs. This view counts with perVM<&VM::NICs>, and
// "hostnics" with perHost<&Host::NICs>.
constexpr std::string_view kNicsColumns[] = {"VM", "Adapter", "Type", "Network", "MAC", "Connected", "IPv4"};
constexpr std::string_view kVswitchColumns[] = {"Host",    "Switch",      "Ports",       "MTU",
                                                "Uplinks", "Promiscuous", "MAC changes", "Forged transmits"};
constexpr std::string_view kPortgroupsColumns[] = {"Host", "Port group", "Switch", "VLAN", "Active uplinks"};
constexpr std::string_view kDvswitchColumns[] = {"Switch",  "Version", "Hosts",      "MTU",
                                                 "Uplinks", "NIOC",    "Port groups"};
constexpr std::string_view kDvportColumns[] = {"Port group", "Switch", "VLAN", "Ports", "Binding", "Teaming"};
constexpr std::string_view kVmkColumns[] = {"Host", "Adapter", "Port group", "IP", "Services", "MTU"};
constexpr std::string_view kHostnicsColumns[] = {"Host", "NIC", "Driver", "Speed", "Duplex", "Switch", "MAC"};
constexpr std::string_view kSnapshotsColumns[] = {"VM", "Snapshot", "Created", "Age", "Size", "Quiesced"};
// Counted with one row per VM that is not a template, powered off or not. The total equals the sum
// of the parts of toolsSplit, which sorts the same VMs by state.
constexpr std::string_view kToolsColumns[] = {"VM", "Status", "Version", "Upgrade policy", "Guest OS"};
constexpr std::string_view kOrphansColumns[] = {"Datastore", "File", "Size", "Modified", "Reason"};
// The row count is the number of findings, the same number that findingsFigure shows with "health"
// as its view.
constexpr std::string_view kHealthColumns[] = {"Severity", "Object", "Finding", "Suggested fix"};
constexpr std::string_view kMediaColumns[] = {"VM", "Device", "Type", "Backing", "Connected"};
// The count covers the VMs that are not templates, whatever their "Upgrade" column holds, so the
// builder may not leave out VMs that need no upgrade.
constexpr std::string_view kHwversionColumns[] = {"VM", "HW version", "Host max", "Cluster", "Upgrade"};
constexpr std::string_view kOvercommitColumns[] = {"Cluster", "vCPU : pCore", "vRAM : pRAM",
                                                   "Provisioned : capacity", "Status"};
// This view has no count function in the table. Its rows depend on the power state, which none of
// the counters above looks at.
constexpr std::string_view kPoweredoffColumns[] = {"VM",          "Power",     "Last config change", "In use",
                                                   "Provisioned", "Datastore", "Annotation"};
constexpr std::string_view kLicensesColumns[] = {"Product", "Key", "Used", "Total", "Expires"};
constexpr std::string_view kBuildsColumns[] = {"Host", "Version", "Build", "Cluster", "Status"};
// The two headings make this a list of facts about the scan, unlike the other views, which have
// one column per attribute.
constexpr std::string_view kSourceColumns[] = {"Property", "Value"};

constexpr ViewDef kRegistry[] = {
    {"vms", "Compute", "Virtual machines", "vInfo",
     "Every VM with power state, placement, size, guest OS and Tools state. The starting point for most "
     "audits and migration plans.",
     kVmsColumns, &vmRows, &vmSearchTexts, &vmCount, kVmsOptional},
    {"cpu", "Compute", "vCPU allocation", "vCPU",
     "Sockets, cores, reservations and limits per VM. Find oversized VMs and odd socket layouts.",
     kCpuColumns, &cpuRows, nullptr, &vmsNotTemplates},
    {"memory", "Compute", "Memory allocation", "vMemory",
     "Configured vs. active memory, ballooning and swapping. Ballooned or swapped memory means host "
     "contention.",
     kMemoryColumns, &memoryRows, nullptr, &vmsNotTemplates},
    {"hosts", "Compute", "ESXi hosts", "vHost", "Hardware, CPU, memory, VM count and uptime for every host.",
     kHostsColumns, &hostRows},
    {"clusters", "Compute", "Clusters", "vCluster",
     "HA, DRS and EVC settings per cluster, with host and VM counts.", kClustersColumns, &clusterRows},
    {"pools", "Compute", "Resource pools", "vRP",
     "Shares, limits and reservations per pool. Limits here quietly throttle every VM inside.", kPoolsColumns,
     &poolRows},
    {"disks", "Storage", "Virtual disks", "vDisk",
     "Every virtual disk with size, thin/thick, datastore, controller and disk mode.", kDisksColumns,
     &diskRows, nullptr, &perVM<&VM::Disks>},
    {"partitions", "Storage", "Guest partitions", "vPartition",
     "Free space inside the guest OS, reported by VMware Tools. Catches full drives before the application "
     "does.",
     kPartitionsColumns, &partitionRows, nullptr, &perVM<&VM::Partitions>},
    {"datastores", "Storage", "Datastores", "vDatastore",
     "Capacity, free space and provisioned space. Provisioned above capacity means thin disks can fill the "
     "datastore.",
     kDatastoresColumns, &datastoreRows},
    {"hba", "Storage", "Host HBAs", "vHBA",
     "Fibre Channel, iSCSI and SAS adapters with drivers and WWNs/IQNs — what the storage team asks for.",
     kHbaColumns, &hbaRows, nullptr, &perHost<&Host::HBAs>},
    {"multipath", "Storage", "Multipathing", "vMultiPath",
     "Path policy and path state for every host-to-datastore connection.", kMultipathColumns, &multipathRows,
     nullptr, &perHost<&Host::Multipaths>},
    {"files", "Storage", "Datastore files", "vFileInfo",
     "Every file on every datastore: disks, snapshot deltas, ISOs, logs.", kFilesColumns, &fileRows, nullptr,
     &fileCount},
    {"nics", "Network", "VM network adapters", "vNetwork",
     "Adapter type, network, MAC and IP for every VM NIC. Spot legacy E1000s and disconnected NICs.",
     kNicsColumns, &nicRows, nullptr, &perVM<&VM::NICs>},
    {"vswitch", "Network", "Standard switches", "vSwitch",
     "vSwitch ports, MTU, uplinks and security policy on each host.", kVswitchColumns, &vswitchRows},
    {"portgroups", "Network", "Port groups & VLANs", "vPort",
     "Standard port groups with VLAN IDs per host. Mismatched VLANs between hosts break vMotion.",
     kPortgroupsColumns, &portGroupRows, nullptr, &perHost<&Host::PortGroups>},
    {"dvswitch", "Network", "Distributed switches", "dvSwitch",
     "Version, member hosts, MTU and Network I/O Control per distributed switch.", kDvswitchColumns,
     &dvSwitchRows},
    {"dvport", "Network", "Distributed port groups", "dvPort",
     "VLAN, port count, binding and teaming per distributed port group.", kDvportColumns, &dvPortRows},
    {"vmk", "Network", "VMkernel adapters", "vSC_VMK",
     "Management, vMotion and storage interfaces with IPs, services and MTU.", kVmkColumns, &vmkRows, nullptr,
     &perHost<&Host::VMKernels>},
    {"hostnics", "Network", "Host physical NICs", "vNIC",
     "Physical uplinks with driver, link speed and duplex. Finds the one slow port in a fast cluster.",
     kHostnicsColumns, &hostNICRows, nullptr, &perHost<&Host::NICs>},
    {"snapshots", "Health & hygiene", "Snapshots", "vSnapshot",
     "Every snapshot with age and size. Old snapshots grow without limit and slow the VM down.",
     kSnapshotsColumns, &snapshotRows, nullptr, &perVM<&VM::Snapshots>},
    {"tools", "Health & hygiene", "VMware Tools", "vTools",
     "Tools status, version and upgrade policy. Tools drive guest IPs, quiesced backups and clean shutdowns.",
     kToolsColumns, &toolsRows, nullptr, &vmsNotTemplates},
    {"orphans", "Health & hygiene", "Orphaned files", "vHealth",
     "Disks and VM configuration files that no VM or template in this vCenter uses. Usually space you can "
     "reclaim — verify before deleting: another vCenter or a standalone host may share the datastore. vSAN "
     "and vVols datastores are not checked.",
     kOrphansColumns, &orphanRows},
    {"health", "Health & hygiene", "Health checks", "vHealth",
     "Every finding in one list, worst first, each with a suggested fix.", kHealthColumns, &healthRows,
     nullptr, &findingCount},
    {"media", "Health & hygiene", "Connected CD/DVD & USB", "vCD · vUSB",
     "Mounted ISOs and passthrough devices. Connected media blocks vMotion and DRS.", kMediaColumns,
     &mediaRows, nullptr, &perVM<&VM::Media>},
    {"hwversion", "Health & hygiene", "VM hardware versions", "vInfo",
     "Virtual hardware version vs. the newest the VM's host supports.", kHwversionColumns, &hwRows, nullptr,
     &vmsNotTemplates},
    {"overcommit", "Health & hygiene", "Overcommitment", "derived",
     "CPU, memory and storage ratios per cluster, computed from VM, host and datastore data.",
     kOvercommitColumns, &overcommitRows},
    {"poweredoff", "Health & hygiene", "Powered-off VMs", "vInfo",
     "VMs that are off or suspended and the datastore space they use (In use; Provisioned also counts what "
     "thin disks may grow to). Old configuration changes hint at forgotten VMs.",
     kPoweredoffColumns, &poweredOffRows},
    {"licenses", "Compliance", "Licenses", "vLicense",
     "License editions, usage against capacity and expiry dates. Keys are masked.", kLicensesColumns,
     &licenseRows},
    {"builds", "Compliance", "ESXi versions & builds", "vHost",
     "Version and build per host against the support baseline.", kBuildsColumns, &buildRows},
    {"source", "Compliance", "vCenter details", "vSource",
     "What was scanned, when, and with which API — the cover page of every export.", kSourceColumns,
     &sourceRows},
};

}  // namespace

// The span covers the static table itself and copies nothing; its order is the order of the
// entries above.
std::span<const ViewDef> registry() { return kRegistry; }

const ViewDef* viewSpec(std::string_view id) {
  // The loop variable has to be a reference: with a copy, the returned address would dangle. The
  // comparison is exact and case-sensitive, so "VMS" does not find "vms".
  for (const ViewDef& v : kRegistry)
    if (v.id == id) return &v;
  // An unknown id is an ordinary result and not an error, so callers have to test for null before
  // they use the pointer.
  return nullptr;
}

std::string_view viewLabel(std::string_view id) {
  const ViewDef* v = viewSpec(id);
  // For a known id the text comes from the static table. For an unknown one the caller's own id is
  // returned, and that view is valid only as long as the characters the caller passed in.
  // findingAreas copies the result into a std::string, which is right for both cases, and a
  // finding with an unlisted view still gets a readable bar.
  return v ? v->label : id;
}

}  // namespace km::report

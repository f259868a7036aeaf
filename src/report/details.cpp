/*
 * Builds the sections shown when a single VM, host, datastore or file is opened. A section holds
 * either label and value fields or a table with columns, rows and a text for when it is empty. The
 * functions at the end wrap a record and, where needed, the index into a DetailFn, which runs the
 * matching builder only when called. Related records are looked up in the index by origin together
 * with name, because two sources may use the same name. Ages and uptimes count from the index's
 * reference time, not from the clock.
 */
#include "report/details.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "report/format.hpp"

namespace km::report {

using inventory::Datastore;
using inventory::DatastoreFile;
using inventory::Host;
using inventory::VM;

// Details are built per request and may be kept by the caller for a while,
// so their cells hold copies rather than borrowing from the inventory.

Field field(std::string_view label, std::string_view value) {
  // An empty value becomes a dash, so callers can pass missing text straight through. A number
  // already formatted as "0" stays "0".
  return Field{std::string(label), value.empty() ? std::string(kDash) : std::string(value), Tone::None};
}

namespace {

// Leaves Rows for the caller to fill. Each row must list its cells in the order of the columns
// given here.
Section table(std::string title, std::vector<std::string> columns, std::string empty) {
  Section s;
  s.Title = std::move(title);
  s.Columns = std::move(columns);
  s.Empty = std::move(empty);
  return s;
}

// A zero boot time means it is not known and gives a dash; counting days from it would show a
// meaningless age.
std::string uptime(const base::Time& now, const base::Time& boot) {
  return boot.isZero() ? std::string(kDash) : daysText(days(now, boot));
}

// The caller picks the tones because the same answer can be good in one table and a warning in
// another.
Cell yesCell(bool b, Tone yes, Tone no) { return b ? litCell("Yes", yes) : litCell("No", no); }

std::string num(int64_t n) { return fmt::format("{}", n); }

}  // namespace

std::vector<Section> vmDetail(const Index& ix, const VM& vm) {
  std::vector<Section> out;
  out.reserve(10);
  // When the guest reports no system, the configured one stands in, and both guest OS fields then
  // show the same text. Both operands are strings of the record, so the reference binds without a
  // copy.
  const std::string& guest = vm.GuestOS.empty() ? vm.ConfiguredOS : vm.GuestOS;

  // Uptime is worked out only for a VM that is powered on. For any other state a boot time left in
  // the record is ignored and a dash shown.
  out.push_back(Section{
      "General",
      {field("Power", powerCell(vm.PowerState, vm.Template).text()), field("Host", vm.Host),
       field("Cluster", vm.Cluster), field("Resource pool", vm.ResourcePool), field("Folder", vm.Folder),
       field("Guest OS (reported)", guest), field("Guest OS (configured)", vm.ConfiguredOS),
       field("Guest hostname", vm.GuestHostname), field("Primary IP", vm.PrimaryIP),
       field("Uptime", vm.PoweredOn() ? uptime(ix.now(), vm.BootTime) : std::string(kDash)),
       field("Annotation", vm.Annotation)},
      {},
      {},
      {}});

  out.push_back(Section{"Configuration",
                        {field("Hardware version", vm.HWVersion), field("Firmware", vm.Firmware),
                         field("Changed block tracking", enabledText(vm.CBTEnabled)),
                         field("Last config change", fmtTime(vm.ConfigChanged)),
                         field("VMX file", vm.VMXPath), field("BIOS UUID", vm.UUID),
                         field("Instance UUID", vm.InstanceUUID), field("Managed object ID", vm.MoRef)},
                        {},
                        {},
                        {}});

  out.push_back(
      Section{"CPU",
              {field("vCPU", num(vm.VCPU)),
               field("Sockets \u00d7 cores", sockets(vm) + " \u00d7 " + num(coresPerSocket(vm))),
               field("Reservation", fmtMHz(vm.CPUReservationMHz)), field("Limit", limitMHz(vm.CPULimitMHz)),
               field("Shares", vm.CPUShares), field("Hot add", enabledText(vm.CPUHotAdd)),
               field("Current usage", fmtMHz(vm.CPUUsageMHz))},
              {},
              {},
              {}});

  // The record keeps these amounts in MB while fmtBytes takes bytes, so mib converts first; a bare
  // 4096 would be read as 4096 bytes. The limit goes through limitMB, which takes the MB value
  // itself.
  out.push_back(Section{
      "Memory",
      {field("Configured", fmtBytes(mib(vm.MemoryMB))), field("Active", fmtBytes(mib(vm.ActiveMemMB))),
       field("Ballooned", fmtBytes(mib(vm.BalloonedMB))), field("Swapped", fmtBytes(mib(vm.SwappedMB))),
       field("Reservation", fmtBytes(mib(vm.MemReservationMB))), field("Limit", limitMB(vm.MemLimitMB)),
       field("Shares", vm.MemShares), field("Hot add", enabledText(vm.MemHotAdd))},
      {},
      {},
      {}});

  out.push_back(
      Section{"VMware Tools",
              {field("Status", toolsState(vm).text), field("Version", vm.Tools.Version),
               field("Running", vm.Tools.RunningStatus), field("Upgrade policy", vm.Tools.UpgradePolicy)},
              {},
              {},
              {}});

  Section disks =
      table("Virtual disks", {"Disk", "Capacity", "Thin", "Datastore", "Controller", "Mode", "File"},
            "No virtual disks");
  int64_t total = 0;
  for (const auto& d : vm.Disks) {
    // Summed through satAdd rather than a plain +, since overflow of a signed integer is undefined
    // behaviour.
    total = satAdd(total, d.CapacityBytes);
    // For a raw device mapping the Mode column shows the mapping instead of the disk mode: an RDM
    // value of "physical" reads "RDM (physical)".
    disks.Rows.push_back({textCell(d.Label), bytesCell(d.CapacityBytes), yesNoCell(d.Thin),
                          textCell(d.Datastore), textCell(d.Controller),
                          d.RDM.empty() ? textCell(d.Mode) : ownCell("RDM (" + d.RDM + ")"),
                          textCell(d.FileName)});
  }
  // The closing row needs seven cells to match the columns. Its capacity is the sum from the loop,
  // while the used and provisioned figures, placed under Datastore, come from the VM record and
  // are not summed from the disks.
  disks.Rows.push_back(
      {litCell("Total"), bytesCell(total), litCell("\u2014"),
       ownCell("In use: " + fmtBytes(vm.UsedBytes) + " \u00b7 provisioned: " + fmtBytes(vm.ProvisionedBytes)),
       litCell("\u2014"), litCell("\u2014"), litCell("\u2014")});
  out.push_back(std::move(disks));

  Section nics = table("Network adapters", {"Adapter", "Type", "Network", "MAC", "Connected", "IP addresses"},
                       "No network adapters");
  // An adapter without addresses passes an empty string to textCell instead of joining an empty
  // list.
  for (const auto& n : vm.NICs)
    nics.Rows.push_back({textCell(n.Label), textCell(n.Type), textCell(n.Network), textCell(n.MAC),
                         yesCell(n.Connected, Tone::Ok, Tone::Muted),
                         textCell(n.IPs.empty() ? "" : joined(n.IPs))});
  out.push_back(std::move(nics));

  Section parts = table("Guest partitions", {"Path", "Capacity", "Free", "Free %"},
                        "Not reported (VMware Tools not running?)");
  for (const auto& p : vm.Partitions)
    parts.Rows.push_back({textCell(p.Path), bytesCell(p.CapacityBytes), bytesCell(p.FreeBytes),
                          freePctCell(p.FreeBytes, p.CapacityBytes, 5, 10)});
  out.push_back(std::move(parts));

  Section snaps =
      table("Snapshots", {"Snapshot", "Created", "Age", "Size", "Quiesced", "Current"}, "No snapshots");
  for (const auto& s : vm.Snapshots)
    snaps.Rows.push_back({textCell(s.Name), dateCell(s.Created), snapAgeCell(ix.now(), s.Created),
                          bytesCell(s.SizeBytes), yesNoCell(s.Quiesced), yesNoCell(s.Current)});
  out.push_back(std::move(snaps));

  Section media =
      table("CD/DVD & USB", {"Device", "Type", "Backing", "Connected"}, "No CD/DVD or USB devices");
  // A connected device is marked as a warning here, the opposite of the network adapters above,
  // where connected is the good state.
  for (const auto& m : vm.Media)
    media.Rows.push_back({textCell(m.Label), textCell(m.Type), textCell(m.Backing),
                          yesCell(m.Connected, Tone::Warn, Tone::Muted)});
  out.push_back(std::move(media));
  return out;
}

std::vector<Section> hostDetail(const Index& ix, const Host& h) {
  std::vector<Section> out;
  out.reserve(8);
  int64_t vms = 0, templates = 0;
  // Fetched once and used twice: for the two counts here and for the table of virtual machines at
  // the end.
  auto placed = ix.vmsByHost(h.Origin, h.Name);
  // The conditional yields the counter itself, so the increment lands on one of the two. Twelve
  // placed records with two templates give 10 VMs and 2 templates.
  for (const VM* vm : placed) ++(vm->Template ? templates : vms);

  // An empty cluster name means a standalone host and is replaced before field would turn it into
  // a dash.
  out.push_back(
      Section{"General",
              {field("Cluster", h.Cluster.empty() ? std::string("Standalone") : h.Cluster),
               field("Version", h.FullName), field("Build", h.Build), field("Connection", h.ConnectionState),
               field("Power", h.PowerState), field("Maintenance mode", yesNo(h.InMaintenance)),
               field("Boot time", fmtTime(h.BootTime)), field("Uptime", uptime(ix.now(), h.BootTime)),
               field("VMs", num(vms)), field("Templates", num(templates)),
               field("NTP servers", h.NTPServers.empty() ? "" : joined(h.NTPServers)),
               field("DNS servers", h.DNSServers.empty() ? "" : joined(h.DNSServers)),
               field("Managed object ID", h.MoRef)},
              {},
              {},
              {}});

  out.push_back(Section{
      "Hardware",
      {field("Vendor", h.Vendor), field("Model", h.Model), field("Serial number", h.Serial),
       field("BIOS", h.BIOSVersion + " (" + fmtDate(h.BIOSDate) + ")"), field("CPU model", h.CPUModel),
       field("Sockets / cores / threads",
             fmt::format("{} / {} / {}", h.CPUSockets, h.CPUCores, h.CPUThreads)),
       field("Core speed", fmtMHz(h.CPUMHz)), field("Memory", fmtBytes(h.MemoryBytes))},
      {},
      {},
      {}});

  // Capacity is cores times core speed, without counting threads: 32 cores at 2600 MHz give 83200
  // MHz, so a usage of 20800 MHz is 25 %. hostListSection uses the same product, so change both
  // together.
  int64_t cpuCap = satMul(h.CPUCores, h.CPUMHz);
  // Converted so that usage and h.MemoryBytes are both in bytes before they are compared.
  int64_t memUsed = mib(h.MemUsageMB);
  out.push_back(Section{
      "Usage",
      {field("CPU", fmtMHz(h.CPUUsageMHz) + " of " + fmtMHz(cpuCap) + " (" +
                        pctString(static_cast<double>(h.CPUUsageMHz), static_cast<double>(cpuCap)) + ")"),
       field("Memory", fmtBytes(memUsed) + " of " + fmtBytes(h.MemoryBytes) + " (" +
                           pctString(static_cast<double>(memUsed), static_cast<double>(h.MemoryBytes)) +
                           ")")},
      {},
      {},
      {}});

  Section nics = table("Physical NICs", {"NIC", "Driver", "Speed", "Switch", "MAC"}, "None reported");
  for (const auto& n : h.NICs)
    nics.Rows.push_back(
        {textCell(n.Device), textCell(n.Driver), nicSpeedCell(n), textCell(n.Switch), textCell(n.MAC)});
  out.push_back(std::move(nics));

  Section vmk =
      table("VMkernel adapters", {"Adapter", "Port group", "IP", "MTU", "Services"}, "None reported");
  for (const auto& k : h.VMKernels)
    vmk.Rows.push_back({textCell(k.Device), textCell(k.PortGroup), textCell(k.IP), intCell(k.MTU),
                        textCell(k.Services.empty() ? "" : joined(k.Services))});
  out.push_back(std::move(vmk));

  Section hbas =
      table("Storage adapters", {"Device", "Type", "Model", "Driver", "WWN / IQN"}, "None reported");
  for (const auto& a : h.HBAs)
    hbas.Rows.push_back(
        {textCell(a.Device), textCell(a.Type), textCell(a.Model), textCell(a.Driver), textCell(a.WWN)});
  out.push_back(std::move(hbas));

  Section paths = table("Storage paths", {"Datastore", "LUN", "Policy", "Paths", "State"}, "None reported");
  for (const auto& m : h.Multipaths)
    paths.Rows.push_back(
        {textCell(m.Datastore), textCell(m.LUN), textCell(m.Policy), intCell(m.Paths), pathStateCell(m)});
  out.push_back(std::move(paths));

  // Templates are listed along with the VMs, so the row count equals the sum of the two counts
  // under General. powerCell gets the Template flag to tell them apart.
  Section list = table("Virtual machines", {"VM", "Power", "vCPU", "Memory"}, "No VMs on this host");
  for (const VM* vm : placed)
    list.Rows.push_back({textCell(vm->Name), powerCell(vm->PowerState, vm->Template), intCell(vm->VCPU),
                         mbCell(vm->MemoryMB)});
  out.push_back(std::move(list));
  return out;
}

std::vector<Section> datastoreDetail(const Index& ix, const Datastore& ds) {
  std::vector<Section> out;
  out.reserve(5);
  out.push_back(Section{
      "General",
      {field("Type", ds.Type), field("URL", ds.URL), field("Accessible", yesNo(ds.Accessible)),
       field("Maintenance mode", ds.MaintenanceMode),
       field("Extents", ds.Extents.empty() ? "" : joined(ds.Extents)), field("Managed object ID", ds.MoRef)},
      {},
      {},
      {}});

  // Provisioned is what is used now plus what thin disks may still claim. With a capacity of 1000
  // GB, 400 free and 700 uncommitted, 600 is used and 1300 provisioned, or 130 % of capacity. A
  // figure above 100 % means the disks could outgrow the datastore.
  int64_t used = satSub(ds.CapacityBytes, ds.FreeBytes);
  int64_t prov = satAdd(used, ds.UncommittedBytes);
  std::string free, provisioned;
  // Without a positive capacity there is nothing to divide by, so free space reads "Unknown" and
  // the provisioned amount stands without a percentage.
  if (ds.CapacityBytes >= 1) {
    free = fmtBytes(ds.FreeBytes) + " (" + pctText(freePct(ds.FreeBytes, ds.CapacityBytes)) + ")";
    provisioned = fmtBytes(prov) + " (" + pctText(pctCeilTenth(prov, ds.CapacityBytes)) + " of capacity)";
  } else {
    free = "Unknown";
    provisioned = fmtBytes(prov);
  }
  out.push_back(Section{
      "Space",
      {field("Capacity", fmtBytes(ds.CapacityBytes)), field("Used", fmtBytes(used)), field("Free", free),
       field("Promised to thin disks", fmtBytes(ds.UncommittedBytes)), field("Provisioned", provisioned)},
      {},
      {},
      {}});

  Section mounted = table("Mounted on hosts", {"Host", "Cluster"}, "Not mounted");
  for (const auto& name : ds.Hosts) {
    // The lookup can give null when the index has no host of that name. The row is kept with a
    // dash for its cluster, distinct from "Standalone", which means a known host outside any
    // cluster.
    const Host* h = ix.host(ds.Origin, name);
    std::string cluster = !h                   ? std::string(kDash)
                          : h->Cluster.empty() ? std::string("Standalone")
                                               : h->Cluster;
    mounted.Rows.push_back({textCell(name), textCell(cluster)});
  }
  out.push_back(std::move(mounted));

  out.push_back(
      vmListSection("Virtual machines", ix.vmsByDatastore(ds.Origin, ds.Name), "No VMs on this datastore"));

  Section files = table("Largest files", {"Path", "Type", "Size"}, "File scan not available");
  auto all = ix.filesByDatastore(ds.Origin, ds.Name);
  // The pointers are copied because sorting must not reorder the list that belongs to the index.
  std::vector<const DatastoreFile*> largest(all.begin(), all.end());
  // The cap also keeps the middle iterator of the sort within the list: 25 files give 10 rows, 3
  // files give 3, and none gives the empty text.
  size_t n = std::min<size_t>(largest.size(), 10);
  // Only the first n entries end up sorted, largest first, which is cheaper than ordering a long
  // list in full. The rest are in no set order, so the loop below must stop at n. Files of equal
  // size may appear in either order.
  std::partial_sort(
      largest.begin(), largest.begin() + static_cast<ptrdiff_t>(n), largest.end(),
      [](const DatastoreFile* a, const DatastoreFile* b) { return a->SizeBytes > b->SizeBytes; });
  for (size_t i = 0; i < n; ++i)
    files.Rows.push_back(
        {textCell(largest[i]->Path), textCell(largest[i]->Type), bytesCell(largest[i]->SizeBytes)});
  out.push_back(std::move(files));
  return out;
}

// An empty Orphan means the file is referenced; otherwise its text is shown as it is. The full
// path joins datastore and path, so "ds1" and "web/web.vmdk" become "[ds1] web/web.vmdk".
std::vector<Section> fileDetail(const DatastoreFile& f) {
  return {Section{
      "File",
      {field("Datastore", f.Datastore), field("Path", f.Path),
       field("Full path", "[" + f.Datastore + "] " + f.Path), field("Type", f.Type),
       field("Size", fmtBytes(f.SizeBytes)), field("Modified", fmtTime(f.Modified)),
       field("Orphaned", f.Orphan.empty() ? std::string("No \u2014 referenced by inventory") : f.Orphan)},
      {},
      {},
      {}}};
}

// Provisioned is the figure of the whole VM. In a datastore's list it may therefore include disks
// kept on other datastores, and the column need not add up to that datastore's own total.
Section vmListSection(std::string title, Index::VMs vms, std::string empty) {
  Section s = table(std::move(title), {"VM", "Power", "Host", "Provisioned"}, std::move(empty));
  s.Rows.reserve(vms.size());
  for (const VM* vm : vms)
    s.Rows.push_back({textCell(vm->Name), powerCell(vm->PowerState, vm->Template), textCell(vm->Host),
                      bytesCell(vm->ProvisionedBytes)});
  return s;
}

Section hostListSection(Index::Hosts hosts) {
  Section s = table("Hosts", {"Host", "Version", "CPU used", "Memory used", "State"}, "No hosts");
  s.Rows.reserve(hosts.size());
  // Maintenance mode takes the place of the connection state in the last column, so a host in
  // maintenance does not show whether it is connected.
  for (const Host* h : hosts)
    s.Rows.push_back({textCell(h->Name), textCell(h->Version),
                      usedPctCell(h->CPUUsageMHz, satMul(h->CPUCores, h->CPUMHz)),
                      usedPctCell(mib(h->MemUsageMB), h->MemoryBytes),
                      h->InMaintenance ? litCell("maintenance") : textCell(h->ConnectionState)});
  return s;
}

// Keeps addresses only, so the index, the VM and the lead text must outlive the returned DetailFn.
// The lambda captures nothing and gets them back as untyped pointers: a[0] the index, a[1] the VM,
// a[2] the lead. Its casts must follow the order of the arguments after it, since the compiler
// cannot catch a swap.
DetailFn vmDetailFn(const Index& ix, const VM& vm, const char* lead) {
  return DetailFn(
      [](const DetailFn::Args& a) {
        auto s = vmDetail(*static_cast<const Index*>(a[0]), *static_cast<const VM*>(a[1]));
        // A null lead leaves the sections as vmDetail built them; otherwise leadingSection
        // rearranges them by that title.
        if (a[2]) s = leadingSection(std::move(s), static_cast<const char*>(a[2]));
        return s;
      },
      &ix, &vm, lead);
}

// Follows the same argument order and lifetime rules as vmDetailFn, with a host in the second
// place.
DetailFn hostDetailFn(const Index& ix, const Host& h, const char* lead) {
  return DetailFn(
      [](const DetailFn::Args& a) {
        auto s = hostDetail(*static_cast<const Index*>(a[0]), *static_cast<const Host*>(a[1]));
        if (a[2]) s = leadingSection(std::move(s), static_cast<const char*>(a[2]));
        return s;
      },
      &ix, &h, lead);
}

// With no lead to handle, datastoreDetail is bound directly; the arguments must match its
// parameters in order.
DetailFn datastoreDetailFn(const Index& ix, const Datastore& ds) {
  return DetailFn::of<&datastoreDetail>(ix, ds);
}

// Needs no index, because fileDetail reads nothing but the file record.
DetailFn fileDetailFn(const DatastoreFile& f) { return DetailFn::of<&fileDetail>(f); }

}  // namespace km::report

// The compute views: VMs, vCPU and memory allocation, hosts, clusters and
// resource pools.
#include <fmt/format.h>

#include <algorithm>

#include "base/pool.hpp"
#include "report/builders.hpp"
#include "report/details.hpp"
#include "report/format.hpp"

namespace km::report {

using inventory::Cluster;
using inventory::Host;
using inventory::NIC;
using inventory::ResourcePool;
using inventory::VM;

namespace {

// Falls back to the configured OS when the guest reports none. Both branches name strings inside
// the VM, so the result is a reference and a cell can borrow it without pointing at a temporary.
const std::string& guestOS(const VM& vm) { return vm.GuestOS.empty() ? vm.ConfiguredOS : vm.GuestOS; }

// The cell borrows the state's text instead of copying it, so that text has to outlive the row.
Cell stateCell(State s) { return Cell::borrow(s.text, s.tone); }

// A limit column: "Unlimited" for a negative limit, else the amount with
// "warn"; no number either way.
Cell limitCell(int64_t limit, std::string amount) {
  // Only a negative limit means unlimited. A limit of 0 is a real limit and goes on to show its
  // amount with the warning tone.
  if (limit < 0) return litCell("Unlimited");
  // The amount is a parameter that ends with this call, so the cell takes a copy instead of
  // borrowing it.
  return Cell::copy(amount, Tone::Warn);
}

// The enabled flag is tested first, so a behavior still stored on a cluster with DRS off is
// ignored. A behavior outside the three known words reads as plain "Enabled". Each result is a
// literal, which lets clusterRows borrow it.
std::string_view drsWord(const Cluster& c) {
  if (!c.DRSEnabled) return "Disabled";
  if (c.DRSBehavior == "manual") return "Manual";
  if (c.DRSBehavior == "partiallyAutomated") return "Partially automated";
  if (c.DRSBehavior == "fullyAutomated") return "Fully automated";
  return "Enabled";
}

// More than 4 powered-on vCPUs per core (cores counted as at least 1).
bool cpuOvercommitted(const ClusterTotals& t) { return t.vcpu > satMul(4, t.cores < 1 ? 1 : t.cores); }

// The text comes from a floating-point ratio, but the tone comes from the integer test, so
// rounding cannot move the threshold. With 16 cores, 64 vCPUs stay plain and 65 warn; with 0
// cores, 5 vCPUs already warn.
Cell vcpuRatioCell(const ClusterTotals& t) {
  Cell c = ratioCell(static_cast<double>(t.vcpu), static_cast<double>(t.cores));
  if (cpuOvercommitted(t)) c.setTone(Tone::Warn);
  return c;
}

std::vector<Section> clusterDetail(const Index& ix, const ClusterGroup& g, const ClusterTotals& t) {
  std::vector<Section> out;
  out.reserve(4);
  // The group of standalone hosts has no cluster record, so its detail starts at "Capacity" and
  // has three sections instead of four.
  if (const Cluster* c = g.cluster) {
    out.push_back(Section{
        "Configuration",
        {field("HA", enabledText(c->HAEnabled)), field("HA admission control", enabledText(c->AdmissionCtrl)),
         field("DRS", drsWord(*c)), field("EVC mode", c->EVCMode),
         field("Hosts (effective)", fmt::format("{} ({})", c->Hosts, c->EffectiveHosts)),
         field("Managed object ID", c->MoRef)},
        {},
        {},
        {}});
  }
  // Used memory and vRAM are kept in MB while physical memory is in bytes; mib() brings them to
  // the same unit before they are shown or divided.
  out.push_back(Section{
      "Capacity",
      {field("CPU", fmtMHz(t.cpuUsed) + " of " + fmtMHz(t.cpuCap) + " used"),
       field("Memory", fmtBytes(mib(t.memUsedMB)) + " of " + fmtBytes(t.memBytes) + " used"),
       field("Storage", fmtBytes(t.dsUsed) + " of " + fmtBytes(t.dsCap) + " used"),
       field("vCPU : pCore (powered-on)", ratio(static_cast<double>(t.vcpu), static_cast<double>(t.cores))),
       field("vRAM : pRAM (powered-on)",
             ratio(static_cast<double>(mib(t.vramMB)), static_cast<double>(t.memBytes)))},
      {},
      {},
      {}});
  // Hosts are looked up by group key and not through the cluster record, so this also works for
  // the standalone group.
  out.push_back(hostListSection(ix.hostsByCluster(g.key)));
  Section ds;
  ds.Title = "Datastores";
  ds.Columns = {"Datastore", "Capacity", "Free %"};
  ds.Empty = "None";
  for (const auto* d : t.datastores)
    ds.Rows.push_back({textCell(d->Name), bytesCell(d->CapacityBytes),
                       freePctCell(d->FreeBytes, d->CapacityBytes, 10, 15)});
  out.push_back(std::move(ds));
  return out;
}

std::vector<Section> poolDetail(const Index& ix, const ResourcePool& p) {
  std::vector<Section> out;
  out.reserve(3);
  out.push_back(
      Section{"CPU",
              {field("Shares", p.CPUShares), field("Reservation", fmtMHz(p.CPUReservationMHz)),
               field("Expandable", yesNo(p.CPUExpandable)), field("Limit", limitMHz(p.CPULimitMHz))},
              {},
              {},
              {}});
  out.push_back(
      Section{"Memory",
              {field("Shares", p.MemShares), field("Reservation", fmtBytes(mib(p.MemReservationMB))),
               field("Expandable", yesNo(p.MemExpandable)), field("Limit", limitMB(p.MemLimitMB))},
              {},
              {},
              {}});
  // The lookup takes the origin as well as the path, because a path alone does not tell apart
  // equal pools of two origins.
  out.push_back(vmListSection("Virtual machines", ix.vmsByPool(p.Origin, p.Path), "No VMs in this pool"));
  return out;
}

}  // namespace

namespace {

// Distinct texts joined by ", " in the order met; "—" when there are none.
class Distinct {
 public:
  void add(std::string_view s) {
    if (s.empty() || std::find(seen_.begin(), seen_.end(), s) != seen_.end()) return;
    seen_.push_back(s);
  }
  Cell cell() const {
    if (seen_.empty()) return litCell("\u2014");
    if (seen_.size() == 1) return Cell::borrow(seen_.front());
    std::string out;
    for (std::string_view s : seen_) {
      if (!out.empty()) out += ", ";
      out += s;
    }
    return ownCell(out);
  }

 private:
  std::vector<std::string_view> seen_;
};

Cell ipCell(const VM& vm) {
  Distinct ips;
  ips.add(vm.PrimaryIP);
  for (const NIC& n : vm.NICs)
    for (const std::string& ip : n.IPs) ips.add(ip);
  return ips.cell();
}

Cell datastoresCell(const VM& vm) {
  Distinct ds;
  ds.add(vm.Datastore);
  for (const auto& d : vm.Disks) ds.add(d.Datastore);
  return ds.cell();
}

}  // namespace

std::vector<Row> vmRows(const Index& ix) {
  const auto& vms = ix.inventory().VMs;
  return rowsOf<VM>(vms, [&](const VM& vm, std::vector<Row>& rows) {
    rows.push_back(makeRow(vmDetailFn(ix, vm), refCell(vm.Name), powerCell(vm.PowerState, vm.Template),
                           refCell(vm.Cluster), refCell(vm.Host), intCell(vm.VCPU), mbCell(vm.MemoryMB),
                           bytesCell(vm.ProvisionedBytes), bytesCell(vm.UsedBytes), refCell(guestOS(vm)),
                           stateCell(toolsState(vm)), ipCell(vm), refCell(vm.GuestHostname),
                           refCell(vm.Folder), datastoresCell(vm), refCell(vm.HWVersion),
                           refCell(vm.InstanceUUID)));
  });
}

// Joins the host name and IP addresses of each VM into one text. Each call of the lambda handles
// the VMs from begin up to, but not including, end and keeps its scratch data local, so ranges
// share only the inventory they read.
std::vector<std::string> vmSearchTexts(const Index& ix) {
  const auto& vms = ix.inventory().VMs;
  return base::collectInRanges<std::string>(
      vms.size(), 8192, [&](size_t begin, size_t end, std::vector<std::string>& out) {
        out.reserve(end - begin);
        std::vector<std::string_view> seen;
        for (size_t i = begin; i < end; ++i) {
          const VM& vm = vms[i];
          // The list is reused to save allocations but must be emptied for each VM, or an address
          // also found on an earlier VM would be left out here.
          seen.clear();
          std::string text;
          auto add = [&](std::string_view s) {
            // Drops empty and repeated values. Host name "web", primary address P and NIC
            // addresses P and Q give "web P Q".
            if (s.empty() || std::find(seen.begin(), seen.end(), s) != seen.end()) return;
            seen.push_back(s);
            if (!text.empty()) text.push_back(' ');
            text.append(s);
          };
          add(vm.GuestHostname);
          add(vm.PrimaryIP);
          for (const NIC& n : vm.NICs)
            for (const std::string& ip : n.IPs) add(ip);
          // A VM without any of these values still adds an empty text, which keeps texts and VMs
          // aligned.
          out.push_back(std::move(text));
        }
      });
}

std::vector<Row> cpuRows(const Index& ix) {
  const auto& vms = ix.inventory().VMs;
  return rowsOf<VM>(vms, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    // The amount is formatted only for a limit of 0 or more, since limitCell does not use it for a
    // negative one.
    rows.push_back(
        makeRow(vmDetailFn(ix, vm, "CPU"), refCell(vm.Name), intCell(vm.VCPU), textCell(sockets(vm)),
                intCell(coresPerSocket(vm)), mhzCell(vm.CPUReservationMHz),
                limitCell(vm.CPULimitMHz, vm.CPULimitMHz < 0 ? std::string() : fmtMHz(vm.CPULimitMHz)),
                refCell(vm.CPUShares), vm.CPUHotAdd ? litCell("Enabled") : litCell("Disabled"),
                mhzCell(vm.CPUUsageMHz)));
  });
}

std::vector<Row> memoryRows(const Index& ix) {
  const auto& vms = ix.inventory().VMs;
  return rowsOf<VM>(vms, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    // Ballooned and swapped memory get a tone only above 0. Ballooning warns, while swapping is
    // critical because swapped pages have to come back from slower storage.
    Cell ballooned = mbCell(vm.BalloonedMB);
    if (vm.BalloonedMB > 0) ballooned.setTone(Tone::Warn);
    Cell swapped = mbCell(vm.SwappedMB);
    if (vm.SwappedMB > 0) swapped.setTone(Tone::Crit);
    rows.push_back(
        makeRow(vmDetailFn(ix, vm, "Memory"), refCell(vm.Name), mbCell(vm.MemoryMB), mbCell(vm.ActiveMemMB),
                std::move(ballooned), std::move(swapped), mbCell(vm.MemReservationMB),
                limitCell(vm.MemLimitMB, vm.MemLimitMB < 0 ? std::string() : fmtBytes(mib(vm.MemLimitMB)))));
  });
}

std::vector<Row> hostRows(const Index& ix) {
  const auto& hosts = ix.inventory().Hosts;
  std::vector<Row> rows;
  rows.reserve(hosts.size());
  for (const Host& h : hosts) {
    // Templates are left out of the host's VM count, though the index lists them with its other
    // VMs.
    int64_t vms = 0;
    for (const VM* vm : ix.vmsByHost(h.Origin, h.Name))
      if (!vm->Template) ++vms;
    Cell uptime = litCell("\u2014");
    // An unknown boot time keeps the dash; counting days from a zero time would show a huge
    // uptime. The warning starts at 366 days, as exactly 365 is not above the limit.
    if (!h.BootTime.isZero()) {
      int64_t d = days(ix.now(), h.BootTime);
      uptime = daysCell(d);
      if (d > 365) uptime.setTone(Tone::Warn);
    }
    // CPU capacity is cores times the MHz of one core: 20 cores at 2000 MHz make 40000 MHz. Memory
    // use is converted from MB to match the capacity in bytes.
    rows.push_back(makeRow(
        hostDetailFn(ix, h), refCell(h.Name), h.Cluster.empty() ? litCell("Standalone") : refCell(h.Cluster),
        refCell(h.Model), refCell(h.CPUModel), intCell(h.CPUCores), bytesCell(h.MemoryBytes), intCell(vms),
        std::move(uptime), hostStateCell(h), usedPctCell(h.CPUUsageMHz, satMul(h.CPUCores, h.CPUMHz)),
        usedPctCell(mib(h.MemUsageMB), h.MemoryBytes)));
  }
  return rows;
}

std::vector<Row> clusterRows(const Index& ix) {
  const auto& groups = ix.clusterGroups();
  std::vector<Row> rows;
  rows.reserve(groups.size());
  for (const ClusterGroup& g : groups) {
    const ClusterTotals& t = ix.totals(g.key);
    DetailFn detail = DetailFn::of<&clusterDetail>(ix, g, t);
    if (const Cluster* c = g.cluster) {
      // DRS that is off is muted and only full automation is good; manual, partial and unknown
      // behaviors warn.
      Tone drs = !c->DRSEnabled ? Tone::Muted : c->DRSBehavior == "fullyAutomated" ? Tone::Ok : Tone::Warn;
      rows.push_back(makeRow(std::move(detail), refCell(c->Name), intCell(c->Hosts), intCell(t.vms),
                             c->HAEnabled ? litCell("Enabled", Tone::Ok) : litCell("Disabled", Tone::Muted),
                             Cell::borrow(drsWord(*c), drs),
                             c->EVCMode.empty() ? litCell("Disabled") : refCell(c->EVCMode),
                             vcpuRatioCell(t)));
    } else {
      // With no cluster record to give a host count, the hosts of the group are counted through
      // the index. The dashes fill the HA, DRS and EVC columns so that the ratio stays in its own
      // column.
      rows.push_back(makeRow(std::move(detail), litCell("(standalone hosts)"),
                             intCell(static_cast<int64_t>(ix.hostsByCluster(g.key).size())), intCell(t.vms),
                             litCell("\u2014"), litCell("\u2014"), litCell("\u2014"), vcpuRatioCell(t)));
    }
  }
  return rows;
}

std::vector<Row> poolRows(const Index& ix) {
  const auto& pools = ix.inventory().ResourcePools;
  std::vector<Row> rows;
  rows.reserve(pools.size());
  for (const ResourcePool& p : pools) {
    // The VM column shows the count stored on the pool, whereas poolDetail lists the VMs that the
    // index finds for it.
    rows.push_back(
        makeRow(DetailFn::of<&poolDetail>(ix, p), refCell(p.Path), refCell(p.Cluster), refCell(p.CPUShares),
                refCell(p.MemShares),
                limitCell(p.CPULimitMHz, p.CPULimitMHz < 0 ? std::string() : fmtMHz(p.CPULimitMHz)),
                mbCell(p.MemReservationMB), intCell(p.VMs)));
  }
  return rows;
}

}  // namespace km::report

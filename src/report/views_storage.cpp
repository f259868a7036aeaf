// Storage views. Rows come in inventory order (per-host lists: host order,
// then the host's own order); cells borrow the inventory's strings, which the
// index keeps alive.
#include "report/views_storage.hpp"

#include <climits>
#include <string>
#include <vector>

#include "report/builders.hpp"
#include "report/details.hpp"
#include "report/format.hpp"

namespace km::report {

using inventory::Datastore;
using inventory::DatastoreFile;
using inventory::Disk;
using inventory::HBA;
using inventory::Host;
using inventory::Multipath;
using inventory::Partition;
using inventory::VM;

int64_t datastoreVMCount(const Index& ix, const Datastore& ds) {
  int64_t n = 0;
  // The index files each VM once per datastore it uses.
  for (const VM* vm : ix.vmsByDatastore(ds.Origin, ds.Name))
    if (!vm->Template) ++n;
  return n;
}

namespace {

Cell diskModeCell(const Disk& d) {
  Cell c = d.RDM.empty() ? refCell(d.Mode) : ownCell("RDM (" + d.RDM + ")");
  // An independent disk is left out of snapshots, RDM or not.
  if (d.Mode.starts_with("independent")) c.setTone(Tone::Warn);
  return c;
}

Cell hbaStatusCell(const HBA& h) {
  const bool good = h.Status.empty() || h.Status == "online" || h.Status == "unknown";
  return refCell(h.Status).setTone(good ? Tone::Ok : Tone::Warn);
}

// Capacity - free + uncommitted, clamped: the figures of an imported file
// are arbitrary, and a wrapped sum would read as a small datastore.
int64_t provisionedBytes(const Datastore& ds) {
  const __int128 p = static_cast<__int128>(ds.CapacityBytes) - ds.FreeBytes + ds.UncommittedBytes;
  if (p > INT64_MAX) return INT64_MAX;
  if (p < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(p);
}

Cell provisionedCell(const Datastore& ds) {
  const int64_t prov = provisionedBytes(ds);
  Cell c = bytesCell(prov);
  // Thin disks could outgrow the datastore.
  if (ds.CapacityBytes > 0 && prov > ds.CapacityBytes) c.setTone(Tone::Warn);
  return c;
}

// Rows for one entry of a per-VM list, templates left out: counted first so
// the row list is allocated once.
template <class List>
size_t countPerVM(const Index& ix, List VM::*list) {
  size_t n = 0;
  for (const VM& vm : ix.inventory().VMs)
    if (!vm.Template) n += (vm.*list).size();
  return n;
}

template <class List>
size_t countPerHost(const Index& ix, List Host::*list) {
  size_t n = 0;
  for (const Host& h : ix.inventory().Hosts) n += (h.*list).size();
  return n;
}

}  // namespace

std::vector<Row> diskRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    for (const Disk& d : vm.Disks) {
      rows.push_back(Row{{refCell(vm.Name), refCell(d.Label), bytesCell(d.CapacityBytes), yesNoCell(d.Thin),
                          refCell(d.Datastore), refCell(d.Controller), diskModeCell(d)},
                         vmDetailFn(ix, vm, "Virtual disks")});
    }
  });
}

std::vector<Row> partitionRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    for (const Partition& p : vm.Partitions) {
      rows.push_back(Row{{refCell(vm.Name), refCell(p.Path), bytesCell(p.CapacityBytes),
                          bytesCell(p.FreeBytes), freePctCell(p.FreeBytes, p.CapacityBytes, 5, 10)},
                         vmDetailFn(ix, vm, "Guest partitions")});
    }
  });
}

std::vector<Row> datastoreRows(const Index& ix) {
  std::vector<Row> rows;
  const auto& dss = ix.inventory().Datastores;
  rows.reserve(dss.size());
  for (const Datastore& ds : dss) {
    rows.push_back(
        Row{{refCell(ds.Name), refCell(ds.Type), bytesCell(ds.CapacityBytes), bytesCell(ds.FreeBytes),
             freePctCell(ds.FreeBytes, ds.CapacityBytes, 10, 15), provisionedCell(ds),
             intCell(static_cast<int64_t>(ds.Hosts.size())), intCell(datastoreVMCount(ix, ds))},
            datastoreDetailFn(ix, ds)});
  }
  return rows;
}

std::vector<Row> hbaRows(const Index& ix) {
  std::vector<Row> rows;
  rows.reserve(countPerHost(ix, &Host::HBAs));
  for (const Host& h : ix.inventory().Hosts) {
    for (const HBA& a : h.HBAs) {
      rows.push_back(Row{{refCell(h.Name), refCell(a.Device), refCell(a.Type), refCell(a.Model),
                          refCell(a.Driver), refCell(a.WWN), hbaStatusCell(a)},
                         hostDetailFn(ix, h, "Storage adapters")});
    }
  }
  return rows;
}

std::vector<Row> multipathRows(const Index& ix) {
  std::vector<Row> rows;
  rows.reserve(countPerHost(ix, &Host::Multipaths));
  for (const Host& h : ix.inventory().Hosts) {
    for (const Multipath& m : h.Multipaths) {
      rows.push_back(Row{{refCell(h.Name), refCell(m.Datastore), refCell(m.LUN), refCell(m.Policy),
                          intCell(m.Paths), intCell(m.Active), pathStateCell(m)},
                         hostDetailFn(ix, h, "Storage paths")});
    }
  }
  return rows;
}

std::vector<Row> fileRows(const Index& ix) {
  const auto& files = ix.inventory().Files;
  return rowsOf<DatastoreFile>(files, [&](const DatastoreFile& f, std::vector<Row>& rows) {
    Cell type = refCell(f.Type);
    if (f.Type == "Snapshot delta") type.setTone(Tone::Warn);
    rows.push_back(Row{{refCell(f.Datastore), refCell(f.Path), std::move(type), bytesCell(f.SizeBytes),
                        dateCell(f.Modified)},
                       fileDetailFn(f)});
  });
}

}  // namespace km::report

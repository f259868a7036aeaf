/*
 * Reduces a scan to one set of counts and sizes, for the whole inventory or for each source in it.
 * sourceFigures chooses between the two and runs computeFigures either on the index it was given
 * or on a new index per part. Sizes are summed with satAdd and satSub, counts by plain addition.
 */
#include "plus/history/figures.hpp"

#include <unordered_set>

#include "plus/sources/combine.hpp"
#include "report/findings.hpp"
#include "report/format.hpp"

namespace km::plus::history {

// The JSON writer loops over this table, so a new figure needs an entry here to appear in the
// answers.
const std::vector<FigureField>& figureFields() {
  static const std::vector<FigureField> fields = {
      {"vms", &Figures::vms},
      {"poweredOn", &Figures::poweredOn},
      {"hosts", &Figures::hosts},
      {"vcpus", &Figures::vcpus},
      {"memoryMb", &Figures::memoryMb},
      {"storageCapacityBytes", &Figures::storageCapacityBytes},
      {"storageProvisionedBytes", &Figures::storageProvisionedBytes},
      {"storageUsedBytes", &Figures::storageUsedBytes},
      {"snapshots", &Figures::snapshots},
      {"findingsCritical", &Figures::findingsCritical},
      {"findingsWarning", &Figures::findingsWarning},
      {"findingsInfo", &Figures::findingsInfo},
  };
  return fields;
}

Figures computeFigures(const report::Index& ix) {
  using report::satAdd;
  using report::satSub;
  const inventory::Inventory& inv = ix.inventory();
  Figures f;
  for (const inventory::VM& vm : inv.VMs) {
    if (vm.Template) continue;
    ++f.vms;
    if (vm.PoweredOn()) ++f.poweredOn;
    f.vcpus = satAdd(f.vcpus, vm.VCPU);
    f.memoryMb = satAdd(f.memoryMb, vm.MemoryMB);
    f.snapshots += static_cast<int64_t>(vm.Snapshots.size());
  }
  f.hosts = static_cast<int64_t>(inv.Hosts.size());
  // One datastore seen through several records (the same URL) counts once,
  // as in the Overview's datastore figure.
  std::unordered_set<std::string_view> urls;
  for (const inventory::Datastore& ds : inv.Datastores) {
    // insert reports false in second for a URL already met, so two records of one URL with 100
    // bytes each add 100, not 200. Records without a URL cannot be matched, so each of them
    // counts.
    if (!ds.URL.empty() && !urls.insert(ds.URL).second) continue;
    // Example: capacity 100, free 40 and uncommitted 30 give 60 used and 90 provisioned.
    int64_t used = satSub(ds.CapacityBytes, ds.FreeBytes);
    f.storageCapacityBytes = satAdd(f.storageCapacityBytes, ds.CapacityBytes);
    f.storageUsedBytes = satAdd(f.storageUsedBytes, used);
    f.storageProvisionedBytes = satAdd(f.storageProvisionedBytes, satAdd(used, ds.UncommittedBytes));
  }
  for (const report::Finding& finding : report::findings(ix)) {
    if (finding.Severity == report::Tone::Crit)
      ++f.findingsCritical;
    else if (finding.Severity == report::Tone::Warn)
      ++f.findingsWarning;
    else
      ++f.findingsInfo;
  }
  return f;
}

namespace {

std::string originKey(const inventory::Source& s) { return s.InstanceID.empty() ? s.Server : s.InstanceID; }

SourceFigures entry(const inventory::Source& s, Figures f) {
  return SourceFigures{originKey(s), s.Server, s.Kind, s.CollectedAt, f};
}

}  // namespace

std::vector<SourceFigures> sourceFigures(const report::Index& ix) {
  const inventory::Inventory& inv = ix.inventory();
  std::vector<SourceFigures> out;
  // Sources may be empty, in which case Source describes the scan. Both forms reuse ix, which
  // saves indexing the inventory again.
  if (inv.Sources.size() <= 1) {
    out.push_back(entry(inv.Sources.empty() ? inv.Source : inv.Sources.front(), computeFigures(ix)));
    return out;
  }
  // The set of URLs met starts afresh for each part, so a datastore found in two parts counts in
  // both.
  for (const sources::Part& part : sources::split(inv)) {
    report::Index partIndex(part, ix.now());
    out.push_back(entry(part->Source, computeFigures(partIndex)));
  }
  return out;
}

}  // namespace km::plus::history

#pragma once
// The figures a kept scan is charted by: what its report's Overview counts
// (VMs, hosts, snapshots, findings by severity) plus the sizes an estate
// grows by (vCPUs, memory, datastore space). Read from the report index, so
// they are the numbers of the scan's own report.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "report/index.hpp"

namespace km::plus::history {

struct Figures {
  int64_t vms = 0;        // templates not counted
  int64_t poweredOn = 0;  // of those
  int64_t hosts = 0;
  int64_t vcpus = 0;     // configured, of the VMs counted
  int64_t memoryMb = 0;  // configured, of the VMs counted
  int64_t storageCapacityBytes = 0;
  int64_t storageProvisionedBytes = 0;
  int64_t storageUsedBytes = 0;
  int64_t snapshots = 0;  // of the VMs counted
  int64_t findingsCritical = 0;
  int64_t findingsWarning = 0;
  int64_t findingsInfo = 0;

  friend bool operator==(const Figures&, const Figures&) = default;
};

// One figure by name, for the stored columns and the JSON answers: every
// member once, in the order above.
struct FigureField {
  std::string_view name;
  int64_t Figures::*member;
};
const std::vector<FigureField>& figureFields();

// The figures of the index's inventory; findings come from the index's own
// findings (computed once, shared with the report).
Figures computeFigures(const report::Index& ix);

// One source of a scan with its own figures. `key` is the source's origin
// key (instance id, else server name).
struct SourceFigures {
  std::string key;
  std::string server;
  std::string kind;
  base::Time collectedAt;
  Figures figures;
};

// The figures of each source of the inventory: for a single scan its one
// source with the figures of `ix`, for a combined inventory each part on
// its own (each part indexed at `ix.now()`).
std::vector<SourceFigures> sourceFigures(const report::Index& ix);

}  // namespace km::plus::history

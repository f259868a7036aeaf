#pragma once
// Several vCenters in one report. Each source (a live scan or a saved scan
// file) is one part; combining the parts gives one inventory in which every
// record names the source it came from (its origin key: the instance UUID,
// else the server name) and `Sources` lists them in order. A combined
// inventory splits back into the same parts, so a combined scan file opens
// again as the same report.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "inventory/records.hpp"
#include "report/model.hpp"

namespace km::plus::sources {

// The most sources one report holds.
inline constexpr size_t kMaxSources = 10;

// One source's records with their Origin set, and that source as `Source`
// (its `Sources` stay empty).
using Part = std::shared_ptr<const inventory::Inventory>;

// The parts of `inv`: for a combined inventory one per entry of `Sources`
// (records by Origin; the notes of views not collected go back to the
// source they name), else `inv` alone with every Origin set to its key.
std::vector<Part> split(const inventory::Inventory& inv);

// A part as the single scan it came from: its records without Origin, so
// that it reads (and is kept) exactly as that vCenter's scan alone.
inventory::Inventory standalone(const inventory::Inventory& part);

// The parts as one inventory. Refused: no parts, more than kMaxSources, or a
// part whose origin key is already that of an earlier part (the same
// vCenter twice), with a message naming it.
base::Result<inventory::Inventory> combine(std::span<const Part> parts);

// Several inventories (each a single scan or itself combined) as one, their
// sources in order: what a report of these scan files holds, and what its
// JSON export writes. One inventory alone is returned as it is.
base::Result<inventory::Inventory> combineAll(std::span<const inventory::Inventory> inventories);

// The report of a combined inventory: each part's report on its own, view by
// view one after the other under a "vCenter" lead column, so that rows and
// details are exactly those of each scan alone; the Overview over the whole.
// `combined` is combine(parts).
report::Report combinedReport(std::span<const Part> parts,
                              std::shared_ptr<const inventory::Inventory> combined, const base::Time& asOf);

}  // namespace km::plus::sources

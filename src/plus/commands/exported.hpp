#pragma once
// What the program shows for one or more inventories: a single scan's report,
// or, for several scans (or a scan file that already combines several), the
// combined inventory and its report with each source's views kept apart;
// then the features' additions, as the server makes them.
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "plus/commands/scan_files.hpp"

namespace km::plus::commands {

// The features' additions to a report (the extension's augment).
using Augment = std::function<void(report::Report&, const inventory::Inventory&)>;

base::Result<Exported> exportedOf(std::vector<std::shared_ptr<const inventory::Inventory>> inventories,
                                  const base::Time& now, const Augment& augment);

}  // namespace km::plus::commands

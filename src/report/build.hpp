#pragma once
// Build: an inventory and a reference time in, a report out. Pure: reads no
// clock, disk or network and never changes the inventory. The report is
// immutable once returned (extensions may still add to it before it is
// published), and any number of threads may read it at once.
#include <memory>
#include <span>
#include <string>

#include "base/time.hpp"
#include "inventory/records.hpp"
#include "report/model.hpp"

namespace km::report {

// `now` is the reference time of every age and expiry (the server passes the
// inventory's AsOf). The report shares ownership of the inventory.
Report Build(std::shared_ptr<const inventory::Inventory> inv, const base::Time& now);
// Copies the inventory first.
Report Build(const inventory::Inventory& inv, const base::Time& now);

// The note of the views "files", "orphans" and "health" when some
// datastores could not be listed; empty when all were.
std::string partialListingText(std::span<const inventory::UnlistedDatastore> unlisted);

}  // namespace km::report

#pragma once
// Build: an inventory and a reference time in, a report out. Pure: reads no
// clock, disk or network and never changes the inventory. The report is
// immutable once returned (extensions may still add to it before it is
// published), and any number of threads may read it at once, also while its
// large views are still to be made.
#include <memory>
#include <span>
#include <string>

#include "base/time.hpp"
#include "inventory/records.hpp"
#include "report/model.hpp"

namespace km::report {

// When the rows of the large views are made: on their first request (the
// report then holds only the small views' rows until asked), or all now,
// for a report that will be read whole.
enum class LargeViews { OnRequest, Now };

// `now` is the reference time of every age and expiry (the server passes the
// inventory's AsOf). The report shares ownership of the inventory.
Report Build(std::shared_ptr<const inventory::Inventory> inv, const base::Time& now,
             LargeViews large = LargeViews::OnRequest);
// Copies the inventory first.
Report Build(const inventory::Inventory& inv, const base::Time& now,
             LargeViews large = LargeViews::OnRequest);

// The note of the views "files", "orphans" and "health" when some
// datastores could not be listed; empty when all were.
std::string partialListingText(std::span<const inventory::UnlistedDatastore> unlisted);

}  // namespace km::report

/*
 * Makes one inventory and its report out of one or more inventories, combining them part by part
 * when needed, and lets augment add to the report before it is shared as const.
 */
#include "plus/commands/exported.hpp"

#include "plus/sources/combine.hpp"
#include "report/build.hpp"

namespace km::plus::commands {

base::Result<Exported> exportedOf(std::vector<std::shared_ptr<const inventory::Inventory>> inventories,
                                  const base::Time& now, const Augment& augment) {
  if (inventories.empty()) return base::fail("no inventory to export");
  Exported out;
  report::Report rep;
  // A single inventory that already lists Sources takes the other branch, so that split can
  // separate it into its parts again.
  if (inventories.size() == 1 && inventories[0]->Sources.empty()) {
    out.inventory = inventories[0];
    rep = report::Build(out.inventory, out.inventory->AsOf(now));
  } else {
    std::vector<sources::Part> parts;
    for (const auto& inv : inventories)
      for (auto& p : sources::split(*inv)) parts.push_back(std::move(p));
    auto combined = sources::combine(parts);
    if (!combined) return base::fail(combined.error());
    out.inventory = std::make_shared<const inventory::Inventory>(std::move(*combined));
    rep = sources::combinedReport(parts, out.inventory, out.inventory->AsOf(now));
  }
  if (augment) augment(rep, *out.inventory);
  out.report = std::make_shared<const report::Report>(std::move(rep));
  return out;
}

}  // namespace km::plus::commands

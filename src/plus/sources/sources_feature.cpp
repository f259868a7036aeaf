#include "plus/sources/sources_feature.hpp"

#include "plus/sources/source_routes.hpp"

namespace km::plus::sources {

void SourcesFeature::routes(edition::Router& router, edition::Host& host) {
  set_.useLog(host.log());
  addSourceRoutes(router, host, set_, activity_);
}

edition::InventoryPtr SourcesFeature::combine(const edition::InventoryPtr& inventory) {
  return set_.combine(inventory);
}

std::shared_ptr<report::Report> SourcesFeature::combinedReport(const edition::InventoryPtr& inventory,
                                                               const base::Time& asOf) {
  return set_.combinedReport(inventory, asOf);
}

void SourcesFeature::rescan(const base::Context& ctx) { set_.rescan(ctx); }

void SourcesFeature::reset() { set_.clear(base::Context::cleanup()); }

void SourcesFeature::close(const base::Context& ctx) { set_.clear(ctx); }

}  // namespace km::plus::sources

#include "plus/sources/sources_feature.hpp"

#include "plus/sources/source_routes.hpp"

namespace km::plus::sources {

void SourcesFeature::routes(edition::Router& router, edition::Host& host) {
  host_ = &host;
  set_.useLog(host.log());
  set_.useReason([&host](const base::Error& err) { return host.plainReason(err); });
  addSourceRoutes(router, host, set_, activity_);
}

edition::InventoryPtr SourcesFeature::combine(const edition::InventoryPtr& inventory) {
  return set_.combine(inventory);
}

std::shared_ptr<report::Report> SourcesFeature::combinedReport(const edition::InventoryPtr& inventory,
                                                               const base::Time& asOf) {
  return set_.combinedReport(inventory, asOf);
}

bool SourcesFeature::rescan(const base::Context& ctx, const std::string& user, const base::Error* failed) {
  if (!host_) return false;
  set_.rescan(ctx, [&](const std::string& server, base::Error err) {
    return host_->refused(user, server, std::move(err));
  });
  // The live connection's own source keeps its last data and says why.
  set_.markLoaded(host_->inventory(), failed ? std::optional<base::Error>(*failed) : std::nullopt);
  return failed != nullptr;
}

edition::JsonValue SourcesFeature::state() {
  if (!host_) return {};
  std::vector<SourceInfo> failed;
  for (SourceInfo& s : set_.list(host_->inventory()))
    if (s.failure) failed.push_back(std::move(s));
  if (failed.empty()) return {};
  return [this, failed = std::move(failed)](base::JsonWriter& j) {
    j.beginObject();
    j.key("failed");
    j.beginArray();
    for (const SourceInfo& s : failed)
      writeJSON(j, s, [this](const base::Error& err) { return host_->certificate(err); });
    j.endArray();
    j.endObject();
  };
}

void SourcesFeature::reset() { set_.clear(base::Context::cleanup()); }

void SourcesFeature::close(const base::Context& ctx) { set_.clear(ctx); }

}  // namespace km::plus::sources

#pragma once
// Several vCenters in one report, as a feature of the Plus edition: the
// report's added sources, combined into every build, rescanned with every
// refresh, forgotten when the report is cleared.
#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"
#include "plus/sources/source_set.hpp"

namespace km::plus::sources {

class SourcesFeature final : public Feature {
 public:
  // What users add and remove is recorded in `activity` (may be null).
  explicit SourcesFeature(activity::ActivityLog* activity = nullptr) : activity_(activity) {}

  std::string_view name() const override { return "sources"; }
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"vcenters.js"}; }
  // The sources whose last rescan failed, for the page's notice.
  edition::JsonValue state() override;
  edition::InventoryPtr combine(const edition::InventoryPtr& inventory) override;
  std::shared_ptr<report::Report> combinedReport(const edition::InventoryPtr& inventory,
                                                 const base::Time& asOf) override;
  bool rescan(const base::Context& ctx, const std::string& user, const base::Error* failed) override;
  void reset() override;
  void close(const base::Context& ctx) override;

 private:
  activity::ActivityLog* activity_;
  SourceSet set_;
  edition::Host* host_ = nullptr;
};

}  // namespace km::plus::sources

#pragma once
// The Plus edition's one Extension value: it offers every optional interface
// of the core and forwards each call to the features, in their order.
#include <vector>

#include "edition/edition.hpp"
#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"

namespace km::plus {

class Extension final : public edition::Extension,
                        public edition::Flagger,
                        public edition::Commander,
                        public edition::Network,
                        public edition::ReportCombiner,
                        public edition::Rescanner,
                        public edition::Closer,
                        public edition::KeepAliver,
                        public edition::ActivityListener {
 public:
  // The edition's features (registered in extension.cpp).
  Extension();
  // The given features only (tests).
  explicit Extension(std::vector<FeaturePtr> features);
  // Features go in reverse order: a later one may use an earlier one (the
  // schedules' runs tell the notices and keep scans in the history) until
  // its own tasks have stopped.
  ~Extension() override;

  edition::Files assets() override;
  void augment(report::Report& report, const inventory::Inventory& inventory) override;
  void reset() override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override;
  edition::JsonValue state() override;

  void flags(base::FlagSet& flags) override;
  std::vector<edition::Command> commands() override;
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger& logger) override;
  std::string networkSummary() override;
  edition::InventoryPtr combine(const edition::InventoryPtr& inventory) override;
  std::shared_ptr<report::Report> combinedReport(const edition::InventoryPtr& inventory,
                                                 const base::Time& asOf) override;
  bool rescan(const base::Context& ctx, const std::string& user, const base::Error* failed) override;
  void close(const base::Context& ctx) override;
  bool keepRunning() override;
  void activity(std::string_view user, std::string_view action, std::string_view detail) override;

 private:
  std::vector<FeaturePtr> features_;
  activity::ActivityLog* activity_ = nullptr;  // the activity feature's, when there is one
};

}  // namespace km::plus

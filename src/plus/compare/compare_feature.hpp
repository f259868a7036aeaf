#pragma once
// Comparing the loaded scan with an earlier one, as a feature of the Plus
// edition: the diff command, the routes under /api/plus/compare that start
// a comparison (with a scan file or a scan kept in the history) and end it,
// and the views it adds to every report while active.
#include "plus/activity/activity_log.hpp"
#include "plus/compare/active.hpp"
#include "plus/feature.hpp"
#include "plus/history/history_feature.hpp"

namespace km::plus::compare {

class CompareFeature final : public Feature {
 public:
  // `kept`: where kept scans come from; null without a history.
  // `activity`: where comparisons started and ended are recorded (may be null).
  explicit CompareFeature(history::HistoryFeature* kept = nullptr, activity::ActivityLog* activity = nullptr)
      : kept_(kept), activity_(activity) {}

  std::string_view name() const override { return "compare"; }
  std::vector<edition::Command> commands() override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"compare.js"}; }
  edition::JsonValue state() override;
  void augment(report::Report& report, const inventory::Inventory& inventory) override;
  void reset() override;

  // When the earlier scan of the active comparison was taken (zero: none).
  base::Time since() const { return active_.since(); }

 private:
  // Makes `scan` the baseline and rebuilds the report; answers the state.
  // `by`: the account that asked.
  void start(edition::Host& host, edition::ResponseWriter& w, inventory::Inventory scan, std::string label,
             const std::string& by);

  history::HistoryFeature* kept_;
  activity::ActivityLog* activity_;
  ActiveComparison active_;
};

}  // namespace km::plus::compare

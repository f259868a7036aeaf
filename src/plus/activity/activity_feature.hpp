#pragma once
// The team's activity in the Plus program: the one activity log, kept in the
// history database once that is open, told of the core's own actions, and the
// route GET /api/plus/activity for the "Team activity" page (the newest
// entries) and for the pages to learn what others changed (?after=seq).
#include <memory>

#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"
#include "plus/history/history_feature.hpp"

namespace km::plus::activity {

class ActivityFeature : public Feature {
 public:
  // Entries the page is given at most.
  static constexpr size_t kShown = 500;

  // Keeps `log` in `history`'s database when it has one (null: in memory only).
  ActivityFeature(std::shared_ptr<ActivityLog> log, history::HistoryFeature* history)
      : history_(history), log_(std::move(log)) {}

  std::string_view name() const override { return "activity"; }
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"activity.js"}; }
  // {"last"}: the seq of the newest entry.
  edition::JsonValue state() override;
  void close(const base::Context& ctx) override;

  // The log every feature records into.
  ActivityLog& log() { return *log_; }

 private:
  void list(edition::ResponseWriter& w, edition::Request& r);

  history::HistoryFeature* history_;
  edition::Host* host_ = nullptr;
  std::shared_ptr<ActivityLog> log_;
};

}  // namespace km::plus::activity

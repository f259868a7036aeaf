#pragma once
// Scheduled scans in the Plus program: the routes under /api/plus/schedules
// for the client's schedules page, the scheduler that runs them while the
// program is open (through the server's own connect and busy gate), and
// the idle watcher kept from ending the program while one is active.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"
#include "plus/history/history_feature.hpp"
#include "plus/notify/notify_feature.hpp"
#include "plus/schedules/scheduler.hpp"

namespace km::plus::schedules {

class SchedulesFeature : public Feature {
 public:
  // The one folder a team service's schedules write into, once known.
  using OutputRoot = std::function<std::optional<std::string>()>;

  // Runs are kept in `history`'s store; `clock` (tests) replaces the real one.
  // `notify` (may be null) hears of every run and sends the test messages;
  // what users do with schedules is recorded in `activity` (may be null);
  // `outputRoot` gives a team service's schedule folder.
  explicit SchedulesFeature(history::HistoryFeature& history, std::function<base::Time()> clock = {},
                            notify::NotifyFeature* notify = nullptr,
                            activity::ActivityLog* activity = nullptr, OutputRoot outputRoot = {})
      : history_(history),
        clock_(std::move(clock)),
        notify_(notify),
        activity_(activity),
        outputRoot_(std::move(outputRoot)) {}
  ~SchedulesFeature() override;

  std::string_view name() const override { return "schedules"; }
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"schedules.js"}; }
  // {"active", "finished"}: the client notices a run that ended.
  edition::JsonValue state() override;
  bool keepRunning() override;
  void close(const base::Context& ctx) override;

  Scheduler* scheduler() { return scheduler_.get(); }

 private:
  void list(edition::ResponseWriter& w, edition::Request& r);
  void record(const edition::Request& r, std::string_view action, const Schedule& s);
  void save(edition::ResponseWriter& w, edition::Request& r, int64_t id);
  void act(edition::ResponseWriter& w, edition::Request& r, std::string_view what);
  void sendTest(edition::ResponseWriter& w, edition::Request& r);
  notify::Notifier* notifier() const { return notify_ ? notify_->notifier() : nullptr; }

  history::HistoryFeature& history_;
  std::function<base::Time()> clock_;
  notify::NotifyFeature* notify_;
  activity::ActivityLog* activity_;
  OutputRoot outputRoot_;
  edition::Host* host_ = nullptr;
  std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace km::plus::schedules

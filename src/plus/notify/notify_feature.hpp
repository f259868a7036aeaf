#pragma once
// Messages after scheduled scans, as a feature of the Plus program: the mail
// flags of the service, checked at start-up, and the notifier with its
// queue in the history's database. The schedules call it after every run;
// the schedule form's "Send a test message" goes through it too.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"
#include "plus/history/history_feature.hpp"
#include "plus/notify/courier.hpp"
#include "plus/notify/mail_settings.hpp"
#include "plus/notify/notifier.hpp"

namespace km::plus::notify {

// The activity log's entry of each attempt: "message-sent" or
// "message-not-sent", with whom it was for and, after a failure, why. A
// webhook is named by its host only (its path may hold the receiver's token).
// Nothing when `log` is null.
std::function<void(const Delivery&)> recordInto(activity::ActivityLog* log);

class NotifyFeature final : public Feature {
 public:
  // `serviceUrl` gives the team service's address once it listens ("" in
  // desktop mode). Each attempt's outcome goes into `activity` (may be null).
  NotifyFeature(history::HistoryFeature& history, std::function<std::string()> serviceUrl,
                activity::ActivityLog* activity = nullptr)
      : history_(history), serviceUrl_(std::move(serviceUrl)) {
    options_.attempted = recordInto(activity);
  }

  std::string_view name() const override { return "notify"; }
  void flags(base::FlagSet& flags) override;
  // Reads and checks the mail flags at start-up (in either mode).
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger& logger) override;
  void routes(edition::Router& router, edition::Host& host) override;
  void close(const base::Context& ctx) override;

  // Null until the routes are set up, or when no queue could be opened.
  Notifier* notifier() { return notifier_.get(); }

 private:
  history::HistoryFeature& history_;
  std::function<std::string()> serviceUrl_;
  MailFlags flags_;
  Courier::Options options_;
  std::optional<MailSettings> mail_;
  bool checked_ = false;
  std::unique_ptr<Notifier> notifier_;
};

// A duration flag's value: a whole number and a unit, "250ms", "30s", "5m", "1h".
base::Result<base::Duration> parseShortDuration(std::string_view text);

}  // namespace km::plus::notify

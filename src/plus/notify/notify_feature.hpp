#pragma once
// Messages after scheduled scans, as a feature of the Plus program: the mail
// flags of the service, the queue and its sender, and what each run sends
// to its schedule's recipients and webhooks. The schedules call it after
// every run; the schedule form's "Send a test message" goes through it too.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plus/feature.hpp"
#include "plus/history/history_feature.hpp"
#include "plus/notify/courier.hpp"
#include "plus/notify/mail_settings.hpp"
#include "plus/notify/targets.hpp"

namespace km::plus::notify {

// How a run ended, as the schedules hand it over.
struct RunResult {
  int64_t scheduleId = 0;
  std::string server;
  base::Time ended;
  std::string error;                             // "" when the scan succeeded
  int64_t scanId = 0;                            // the kept scan, 0 when none
  std::shared_ptr<const report::Report> report;  // the scan's report, when it succeeded
};

// One target's outcome of a test message.
struct TestOutcome {
  Channel channel = Channel::Mail;
  std::string target;
  std::string error;  // "" when it went out
};

class NotifyFeature final : public Feature {
 public:
  // Queued messages are kept in `history`'s database. `serviceUrl` gives the
  // team service's address once it listens ("" in desktop mode).
  NotifyFeature(history::HistoryFeature& history, std::function<std::string()> serviceUrl)
      : history_(history), serviceUrl_(std::move(serviceUrl)) {}
  ~NotifyFeature() override;

  std::string_view name() const override { return "notify"; }
  void flags(base::FlagSet& flags) override;
  // Reads and checks the mail flags at start-up (in either mode).
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger& logger) override;
  void routes(edition::Router& router, edition::Host& host) override;
  void close(const base::Context& ctx) override;

  bool mailConfigured() const { return mail_.has_value(); }
  // Why a schedule cannot use `t` on this service ("" when it can).
  std::string targetsProblem(const Targets& t) const;
  // Queues what the run has to tell, when its targets want it.
  void afterRun(const Targets& targets, const RunResult& run);
  // Sends a test message to every target now and says how each went.
  std::vector<TestOutcome> sendTest(const Targets& targets, const std::string& server);
  // The deliveries of the schedule's latest run.
  std::vector<Delivery> deliveries(int64_t scheduleId) const;

  Courier* courier() { return courier_.get(); }

 private:
  std::vector<Delivery> compose(const Targets& targets, const RunResult& run);
  std::shared_ptr<const inventory::Inventory> earlierScan(int64_t scanId) const;

  history::HistoryFeature& history_;
  std::function<std::string()> serviceUrl_;
  MailFlags flags_;
  std::string retry_;
  Courier::Options options_;
  std::optional<MailSettings> mail_;
  edition::Host* host_ = nullptr;
  std::unique_ptr<Courier> courier_;
};

// A duration flag's value: a number and a unit, "250ms", "30s", "5m", "1h".
base::Result<base::Duration> parseShortDuration(std::string_view text);

}  // namespace km::plus::notify

#pragma once
// What each scheduled run sends: it words the run's news (the scan against
// the one kept before it for the same server, or the failure), decides by
// the schedule's rule whether to send, composes the mail with its
// attachments and the webhook bodies, and hands them to the courier's queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "plus/history/keeper.hpp"
#include "plus/notify/courier.hpp"
#include "plus/notify/mail_settings.hpp"
#include "plus/notify/targets.hpp"
#include "report/model.hpp"

namespace km::plus::notify {

// How a run ended, as the schedules hand it over.
struct RunResult {
  int64_t scheduleId = 0;
  std::string server;
  base::Time ended;
  std::string error;                             // "" when the run succeeded
  int64_t scanId = 0;                            // the kept scan, 0 when none
  std::shared_ptr<const report::Report> report;  // the scan's report, when it was made
};

// One target's outcome of a test message.
struct TestOutcome {
  Channel channel = Channel::Mail;
  std::string target;
  std::string error;  // "" when it went out
};

class Notifier {
 public:
  // `keeper` (may be null) holds the earlier scans; `serviceUrl` gives the
  // team service's address ("" when it has none); `courier` is started.
  Notifier(history::Keeper* keeper, std::optional<MailSettings> mail, std::function<std::string()> serviceUrl,
           log::Logger log, std::unique_ptr<Courier> courier);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Why a schedule cannot use `t` on this service ("" when it can).
  std::string targetsProblem(const Targets& t) const;
  // Queues what the run has to tell, when its targets want it.
  void afterRun(const Targets& targets, const RunResult& run);
  // Sends a test message to every target now and says how each went.
  std::vector<TestOutcome> sendTest(const Targets& targets, const std::string& server);
  // The deliveries of the schedule's latest run.
  std::vector<Delivery> deliveries(int64_t scheduleId) const;

  Courier& courier() { return *courier_; }

 private:
  std::vector<Delivery> compose(const Targets& targets, const RunResult& run);
  std::shared_ptr<const inventory::Inventory> earlierScan(int64_t scanId) const;

  history::Keeper* keeper_;
  std::optional<MailSettings> mail_;
  std::function<std::string()> serviceUrl_;
  log::Logger log_;
  std::unique_ptr<Courier> courier_;
};

}  // namespace km::plus::notify

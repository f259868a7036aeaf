#pragma once
// Sends the queued deliveries on a task of its own, so that a slow or absent
// mail server never holds up a scan. A failed attempt is tried again after a
// delay that doubles from `retryBase` (at most an hour apart) until a day has
// passed since the message was queued; then it is marked failed. Each
// attempt's outcome is written back to the queue, where the schedule's run
// shows it. Deliveries still waiting when the program starts are tried at
// once (a restart often follows a mended mail setting), so a restart loses
// no message.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "plus/notify/delivery_queue.hpp"
#include "plus/notify/mail_settings.hpp"

namespace km::plus::notify {

class Courier {
 public:
  struct Options {
    base::Duration retryBase = base::kMinute;
    base::Duration maxDelay = base::kHour;
    base::Duration giveUpAfter = 24 * base::kHour;
    std::function<base::Time()> clock = [] { return base::Time::now(); };
    // Told of each attempt once its outcome is recorded (the delivery without its body).
    std::function<void(const Delivery&)> attempted;
  };

  Courier(std::unique_ptr<DeliveryQueue> queue, std::optional<MailSettings> mail, log::Logger log,
          Options options);
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  void start();
  void stop();

  bool mailConfigured() const { return mail_.has_value(); }
  // Queues a delivery (due now) and wakes the sender.
  base::Status enqueue(Delivery d);
  // Records a delivery that cannot be attempted (its error set), to show on its run.
  base::Status enqueueFailed(Delivery d);
  // The deliveries of a schedule's latest run (no bodies); empty on error.
  std::vector<Delivery> latestRun(int64_t scheduleId) const;
  // One attempt, now, on the caller's task: for the test message.
  base::Status sendNow(const Delivery& d) const;

  // The delay before attempt `attempts` + 1 after `attempts` failed ones.
  static base::Duration retryDelay(const Options& o, int64_t attempts);

 private:
  void run();
  // Sends what is due; false when the queue failed.
  bool sendDue();

  std::unique_ptr<DeliveryQueue> queue_;
  std::optional<MailSettings> mail_;
  log::Logger log_;
  Options options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::thread worker_;
};

}  // namespace km::plus::notify

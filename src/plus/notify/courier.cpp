#include "plus/notify/courier.hpp"

#include "plus/notify/smtp_client.hpp"
#include "plus/notify/webhook.hpp"

namespace km::plus::notify {

namespace {

// Finished deliveries are kept this long to show on their runs.
constexpr base::Duration kKeepFinished = 30 * 24 * base::kHour;
// The longest sleep between looks at the queue (another process may not
// share it, but a clock change is caught).
constexpr base::Duration kMaxSleep = base::kMinute;

}  // namespace

Courier::Courier(std::unique_ptr<DeliveryQueue> queue, std::optional<MailSettings> mail, log::Logger log,
                 Options options)
    : queue_(std::move(queue)), mail_(std::move(mail)), log_(std::move(log)), options_(std::move(options)) {}

Courier::~Courier() { stop(); }

void Courier::start() {
  std::lock_guard lock(mu_);
  if (worker_.joinable() || !queue_) return;
  const base::Time now = options_.clock();
  if (auto st = queue_->prune(now.add(-kKeepFinished)); !st)
    log_.warn("delivery queue", {{"err", st.error().message()}});
  if (auto st = queue_->dueAll(now); !st) log_.warn("delivery queue", {{"err", st.error().message()}});
  worker_ = std::thread([this] { run(); });
}

void Courier::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    t = std::move(worker_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

base::Status Courier::enqueue(Delivery d) {
  if (!queue_) return base::fail("no delivery queue");
  base::Time now = options_.clock();
  d.createdAt = now;
  d.nextAt = now;
  d.state = DeliveryState::Waiting;
  if (auto st = queue_->add(d); !st) return st;
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_all();
  return {};
}

base::Status Courier::enqueueFailed(Delivery d) {
  if (!queue_) return base::fail("no delivery queue");
  d.createdAt = d.nextAt = d.lastAttempt = options_.clock();
  d.state = DeliveryState::Failed;
  log_.warn("message not sent",
            {{"channel", channelText(d.channel)}, {"schedule", d.scheduleId}, {"err", d.lastError}});
  return queue_->add(d);
}

std::vector<Delivery> Courier::latestRun(int64_t scheduleId) const {
  if (!queue_) return {};
  auto list = queue_->latestRun(scheduleId);
  if (!list) {
    log_.warn("delivery queue", {{"err", list.error().message()}});
    return {};
  }
  return std::move(*list);
}

base::Duration Courier::retryDelay(const Options& o, int64_t attempts) {
  base::Duration d = o.retryBase;
  for (int64_t i = 1; i < attempts && d < o.maxDelay; ++i) d *= 2;
  return d < o.maxDelay ? d : o.maxDelay;
}

base::Status Courier::sendNow(const Delivery& d) const {
  if (d.channel == Channel::Webhook) return postWebhook(d.target, d.pin, d.body, d.signature);
  if (!mail_) return base::fail("mail is not set up on this service: start it with -smtp and -mail-from");
  std::vector<std::string> to;
  std::string_view rest = d.target;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    if (!one.empty()) to.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sendMail(*mail_, to, d.body);
}

bool Courier::sendDue() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return true;
    }
    auto due = queue_->nextDue(options_.clock());
    if (!due) {
      log_.warn("delivery queue", {{"err", due.error().message()}});
      return false;
    }
    if (!*due) return true;
    Delivery d = std::move(**due);
    base::Status sent = sendNow(d);
    base::Time now = options_.clock();
    d.attempts += 1;
    d.lastAttempt = now;
    d.tries.push_back({now, sent ? std::string() : sent.error().message()});
    const std::string_view channel = channelText(d.channel);
    if (sent) {
      d.state = DeliveryState::Sent;
      d.lastError.clear();
      log_.info("message sent", {{"channel", channel}, {"schedule", d.scheduleId}, {"attempts", d.attempts}});
    } else {
      d.lastError = sent.error().message();
      base::Time next = now.add(retryDelay(options_, d.attempts));
      base::Time last = d.createdAt.add(options_.giveUpAfter);
      if (now >= last) {
        d.state = DeliveryState::Failed;
        log_.warn("message not delivered, given up",
                  {{"channel", channel}, {"schedule", d.scheduleId}, {"err", d.lastError}});
      } else {
        d.nextAt = next < last ? next : last;
        log_.warn("message not delivered, will retry", {{"channel", channel},
                                                        {"schedule", d.scheduleId},
                                                        {"attempts", d.attempts},
                                                        {"err", d.lastError}});
      }
    }
    if (auto st = queue_->record(d); !st) {
      log_.warn("delivery queue", {{"err", st.error().message()}});
      return false;
    }
    if (options_.attempted) {
      d.body.clear();
      options_.attempted(d);
    }
  }
}

void Courier::run() {
  base::Time pruned = options_.clock();
  for (;;) {
    bool healthy = sendDue();
    // A service that runs for months still forgets old outcomes.
    if (base::Time now = options_.clock(); now.sub(pruned) > 24 * base::kHour) {
      pruned = now;
      if (auto st = queue_->prune(now.add(-kKeepFinished)); !st)
        log_.warn("delivery queue", {{"err", st.error().message()}});
    }
    base::Duration sleep = kMaxSleep;
    if (healthy) {
      if (auto wake = queue_->nextWake(); wake && *wake) {
        base::Duration until = (*wake)->sub(options_.clock());
        if (until < sleep) sleep = until < 0 ? 0 : until;
      }
    }
    std::unique_lock lock(mu_);
    if (stopping_) return;
    wake_.wait_for(lock, std::chrono::nanoseconds(sleep), [this] { return stopping_ || poked_; });
    poked_ = false;
    if (stopping_) return;
  }
}

}  // namespace km::plus::notify

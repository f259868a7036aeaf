#pragma once
// The messages waiting to go out, kept in the history database so that a
// restart loses none: each is one mail (its composed message and its
// recipients) or one webhook post (its URL, pinned certificate, body and
// signature), with its attempts and how the last one went. No password or
// shared secret is ever part of a delivery.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "plus/history/sqlite.hpp"

namespace km::plus::notify {

enum class Channel { Mail, Webhook };
std::string_view channelText(Channel c);  // "mail", "webhook"

enum class DeliveryState { Waiting, Sent, Failed };
std::string_view stateText(DeliveryState s);  // "waiting", "sent", "failed"

// One attempt: when, and why it failed ("" when it went out).
struct Try {
  base::Time at;
  std::string error;
  friend bool operator==(const Try&, const Try&) = default;
};

struct Delivery {
  int64_t id = 0;
  int64_t scheduleId = 0;  // 0 for none
  base::Time runAt;        // when the run it tells of ended
  Channel channel = Channel::Mail;
  std::string target;     // the recipients ("a@x, b@y") or the webhook's URL
  std::string pin;        // the webhook's pinned fingerprint, or ""
  std::string signature;  // the webhook's signature header value, or ""
  std::string body;       // the composed message, or the JSON body
  base::Time createdAt;
  base::Time nextAt;  // the next attempt
  int64_t attempts = 0;
  DeliveryState state = DeliveryState::Waiting;
  std::string lastError;
  base::Time lastAttempt;
  std::vector<Try> tries;  // every attempt, oldest first
};

class DeliveryQueue {
 public:
  // `path`: a history database that the history store has brought to the
  // current schema; "" for a queue in memory (history is off).
  static base::Result<std::unique_ptr<DeliveryQueue>> open(const std::string& path, int busyTimeoutMs = 5000);

  // Stores a new delivery and sets its id.
  base::Status add(Delivery& d);
  // The waiting delivery due first, if it is due at `now`.
  base::Result<std::optional<Delivery>> nextDue(const base::Time& now) const;
  // When the next waiting delivery is due; none when nothing waits.
  base::Result<std::optional<base::Time>> nextWake() const;
  // The outcome of an attempt.
  base::Status record(const Delivery& d);
  // The deliveries of the schedule's latest run with deliveries, without
  // their bodies.
  base::Result<std::vector<Delivery>> latestRun(int64_t scheduleId) const;
  // Makes every waiting delivery due at `now`.
  base::Status dueAll(const base::Time& now);
  // Removes finished deliveries created before `before`.
  base::Status prune(const base::Time& before);

 private:
  DeliveryQueue(std::string path, history::sqlite::Database db)
      : path_(std::move(path)), db_(std::move(db)) {}
  base::Error failure(const base::Error& err) const;

  std::string path_;
  mutable std::mutex mu_;
  mutable history::sqlite::Database db_;
};

}  // namespace km::plus::notify

#include "plus/notify/delivery_queue.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "plus/history/store.hpp"

namespace km::plus::notify {

namespace {

using history::sqlite::Statement;

constexpr const char* kColumns =
    "id, schedule_id, run_at, channel, target, pin, signature, created_at, next_at, attempts, state, "
    "last_error, last_attempt, tries";

std::string timeText(const base::Time& t) { return t.isZero() ? std::string() : t.rfc3339(); }
base::Time parseTime(std::string_view s) {
  if (s.empty()) return {};
  auto t = base::Time::parseRFC3339(s);
  return t ? *t : base::Time();
}

// The attempts as the column keeps them: [{"at","error"}…].
std::string triesText(const std::vector<Try>& tries) {
  if (tries.empty()) return {};
  std::string out;
  base::JsonWriter w(out);
  w.beginArray();
  for (const Try& t : tries) {
    w.beginObject();
    w.member("at", t.at.rfc3339());
    w.member("error", t.error);
    w.endObject();
  }
  w.endArray();
  w.finish();
  return out;
}

std::vector<Try> parseTries(std::string_view text) {
  std::vector<Try> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& x : v.as_array()) {
    if (!x.is_object()) continue;
    const auto& o = x.as_object();
    Try t;
    if (auto at = o.find("at"); at != o.end() && at->value().is_string())
      t.at = parseTime(at->value().as_string());
    if (auto e = o.find("error"); e != o.end() && e->value().is_string()) t.error = e->value().as_string();
    out.push_back(std::move(t));
  }
  return out;
}

DeliveryState parseState(std::string_view s) {
  if (s == "sent") return DeliveryState::Sent;
  if (s == "failed") return DeliveryState::Failed;
  return DeliveryState::Waiting;
}

// The columns of kColumns, then the body when `withBody`.
Delivery readDelivery(const Statement& st, bool withBody) {
  Delivery d;
  int i = 0;
  d.id = st.i64(i++);
  d.scheduleId = st.i64(i++);
  d.runAt = parseTime(st.text(i++));
  d.channel = st.text(i++) == "webhook" ? Channel::Webhook : Channel::Mail;
  d.target = st.text(i++);
  d.pin = st.text(i++);
  d.signature = st.text(i++);
  d.createdAt = base::Time::fromUnixNanos(st.i64(i++));
  d.nextAt = base::Time::fromUnixNanos(st.i64(i++));
  d.attempts = st.i64(i++);
  d.state = parseState(st.text(i++));
  d.lastError = st.text(i++);
  d.lastAttempt = parseTime(st.text(i++));
  d.tries = parseTries(st.text(i++));
  if (withBody) d.body = st.blob(i++);
  return d;
}

}  // namespace

std::string_view channelText(Channel c) { return c == Channel::Webhook ? "webhook" : "mail"; }

std::string_view stateText(DeliveryState s) {
  switch (s) {
    case DeliveryState::Sent:
      return "sent";
    case DeliveryState::Failed:
      return "failed";
    case DeliveryState::Waiting:
      break;
  }
  return "waiting";
}

base::Result<std::unique_ptr<DeliveryQueue>> DeliveryQueue::open(const std::string& path, int busyTimeoutMs) {
  const bool memory = path.empty();
  auto db = history::sqlite::Database::open(memory ? ":memory:" : path, memory, busyTimeoutMs);
  if (!db) return base::fail(base::Error::wrap(memory ? "delivery queue" : path, db.error()));
  if (memory)
    if (auto st = history::migrateSchema(*db); !st)
      return base::fail(base::Error::wrap("delivery queue", st.error()));
  return std::unique_ptr<DeliveryQueue>(new DeliveryQueue(memory ? "delivery queue" : path, std::move(*db)));
}

base::Error DeliveryQueue::failure(const base::Error& err) const { return base::Error::wrap(path_, err); }

base::Status DeliveryQueue::add(Delivery& d) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "INSERT INTO deliveries (schedule_id, run_at, channel, target, pin, signature, body, created_at, "
      "next_at, attempts, state, last_error, last_attempt, tries) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, "
      "?)");
  if (!st) return base::fail(failure(st.error()));
  int i = 1;
  st->bind(i++, d.scheduleId);
  st->bind(i++, timeText(d.runAt));
  st->bind(i++, channelText(d.channel));
  st->bind(i++, d.target);
  st->bind(i++, d.pin);
  st->bind(i++, d.signature);
  st->bindBlob(i++, d.body);
  st->bind(i++, d.createdAt.unixNanos());
  st->bind(i++, d.nextAt.unixNanos());
  st->bind(i++, d.attempts);
  st->bind(i++, stateText(d.state));
  st->bind(i++, d.lastError);
  st->bind(i++, timeText(d.lastAttempt));
  st->bind(i++, triesText(d.tries));
  if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  d.id = db_.lastInsertId();
  return {};
}

base::Result<std::optional<Delivery>> DeliveryQueue::nextDue(const base::Time& now) const {
  std::lock_guard lock(mu_);
  auto st =
      db_.prepare(std::string("SELECT ") + kColumns +
                  ", body FROM deliveries WHERE state = 'waiting' AND next_at <= ? ORDER BY next_at, id "
                  "LIMIT 1");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, now.unixNanos());
  auto row = st->step();
  if (!row) return base::fail(failure(row.error()));
  if (!*row) return std::optional<Delivery>();
  return std::optional<Delivery>(readDelivery(*st, true));
}

base::Result<std::optional<base::Time>> DeliveryQueue::nextWake() const {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT min(next_at) FROM deliveries WHERE state = 'waiting'");
  if (!st) return base::fail(failure(st.error()));
  auto row = st->step();
  if (!row) return base::fail(failure(row.error()));
  if (!*row || st->isNull(0)) return std::optional<base::Time>();
  return std::optional<base::Time>(base::Time::fromUnixNanos(st->i64(0)));
}

base::Status DeliveryQueue::record(const Delivery& d) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "UPDATE deliveries SET next_at = ?, attempts = ?, state = ?, last_error = ?, last_attempt = ?, tries = "
      "? "
      "WHERE id = ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, d.nextAt.unixNanos());
  st->bind(2, d.attempts);
  st->bind(3, stateText(d.state));
  st->bind(4, d.lastError);
  st->bind(5, timeText(d.lastAttempt));
  st->bind(6, triesText(d.tries));
  st->bind(7, d.id);
  if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  return {};
}

base::Result<std::vector<Delivery>> DeliveryQueue::latestRun(int64_t scheduleId) const {
  std::lock_guard lock(mu_);
  // The latest run by its id order: run times carry offsets, so text order is not time order.
  auto st = db_.prepare(std::string("SELECT ") + kColumns +
                        " FROM deliveries WHERE schedule_id = ?1 AND run_at = (SELECT run_at FROM deliveries "
                        "WHERE schedule_id = ?1 ORDER BY id DESC LIMIT 1) ORDER BY id");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, scheduleId);
  std::vector<Delivery> out;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(failure(row.error()));
    if (!*row) break;
    out.push_back(readDelivery(*st, false));
  }
  return out;
}

base::Status DeliveryQueue::dueAll(const base::Time& now) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("UPDATE deliveries SET next_at = ? WHERE state = 'waiting' AND next_at > ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, now.unixNanos());
  st->bind(2, now.unixNanos());
  if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  return {};
}

base::Status DeliveryQueue::prune(const base::Time& before) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("DELETE FROM deliveries WHERE state != 'waiting' AND created_at < ?");
  if (!st) return base::fail(failure(st.error()));
  st->bind(1, before.unixNanos());
  if (auto r = st->run(); !r) return base::fail(failure(r.error()));
  return {};
}

}  // namespace km::plus::notify

// The queue in the history database: deliveries come due in order, a
// schedule's latest run lists its own, finished ones age out while waiting
// ones stay, and after a restart every waiting one is due at once.
#include "plus/notify/delivery_queue.hpp"

#include <gtest/gtest.h>

#include "plus/history/store.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::notify {
namespace {

using stores::testing::TempDir;

Delivery delivery(int64_t schedule, const base::Time& run, const std::string& target, const base::Time& at) {
  Delivery d;
  d.scheduleId = schedule;
  d.runAt = run;
  d.target = target;
  d.body = "body of " + target;
  d.createdAt = at;
  d.nextAt = at;
  return d;
}

TEST(DeliveryQueue, DueInOrderLatestRunAgingAndRestart) {
  TempDir dir;
  const std::string db = dir / "history.db";
  ASSERT_TRUE(history::Store::open(db, {}));  // brings the file to the current schema
  auto q = DeliveryQueue::open(db);
  ASSERT_TRUE(q) << q.error().message();
  const base::Time t0 = base::Time::unix(base::Time::now().unixSeconds());
  const base::Time run1 = t0, run2 = t0.add(base::kHour);
  Delivery a = delivery(1, run1, "a@example.com", t0);
  Delivery b = delivery(1, run2, "b@example.com", t0.add(base::kHour));
  Delivery c = delivery(1, run2, "https://hook.example.com/", t0.add(base::kHour));
  c.channel = Channel::Webhook;
  Delivery other = delivery(2, run2, "o@example.com", t0.add(base::kHour));
  for (Delivery* d : {&a, &b, &c, &other}) ASSERT_TRUE((*q)->add(*d));

  auto due = (*q)->nextDue(t0.add(base::kMinute));
  ASSERT_TRUE(due && *due);
  EXPECT_EQ((*due)->target, "a@example.com");
  EXPECT_EQ((*due)->body, "body of a@example.com");
  EXPECT_FALSE(*(*q)->nextDue(t0.add(-base::kMinute)));

  auto latest = (*q)->latestRun(1);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].target, "b@example.com");
  EXPECT_EQ((*latest)[1].channel, Channel::Webhook);
  EXPECT_EQ((*latest)[1].body, "") << "lists carry no bodies";

  // a sent, b failed long ago; c still waiting, its next try far off.
  a.state = DeliveryState::Sent;
  b.state = DeliveryState::Failed;
  b.lastError = "gave up";
  c.attempts = 3;
  c.tries = {{t0, "refused"}, {t0.add(base::kMinute), "timed out"}, {t0.add(3 * base::kMinute), "refused"}};
  c.nextAt = t0.add(10 * base::kHour);
  for (Delivery* d : {&a, &b, &c}) ASSERT_TRUE((*q)->record(*d));
  ASSERT_TRUE((*q)->prune(t0.add(2 * base::kHour)));
  latest = (*q)->latestRun(1);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].target, "https://hook.example.com/");
  EXPECT_EQ((*latest)[0].attempts, 3);
  EXPECT_EQ((*latest)[0].tries, c.tries);

  // After a restart the waiting ones are due at once.
  q->reset();
  auto again = DeliveryQueue::open(db);
  ASSERT_TRUE(again);
  const base::Time restart = t0.add(3 * base::kHour);
  EXPECT_EQ((*(*again)->nextWake())->unixNanos(), t0.add(base::kHour).unixNanos());  // `other`
  ASSERT_TRUE((*again)->dueAll(restart));
  int n = 0;
  while (auto d = (*again)->nextDue(restart)) {
    if (!*d) break;
    Delivery sent = **d;
    sent.state = DeliveryState::Sent;
    ASSERT_TRUE((*again)->record(sent));
    ++n;
  }
  EXPECT_EQ(n, 2);  // c and other
  EXPECT_FALSE(*(*again)->nextWake());
}

}  // namespace
}  // namespace km::plus::notify

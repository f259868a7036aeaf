#include "server/view_orders.hpp"

#include <gtest/gtest.h>

namespace km::server {
namespace {

ViewOrders::Order order(size_t n) { return std::make_shared<const std::vector<uint32_t>>(n, 0); }

// Kept orders stay within their bounds, the least recently used going
// first, and belong to one report: another report's request drops them.
TEST(ViewOrders, BoundedAndDroppedWithTheReport) {
  ViewOrders orders(3, 100);
  auto rep = std::make_shared<const report::Report>();
  orders.keep(rep, "vms", "a", order(10));
  orders.keep(rep, "vms", "b", order(10));
  orders.keep(rep, "hosts", "a", order(10));
  ASSERT_NE(orders.find(rep, "vms", "a"), nullptr);  // now the most recent
  orders.keep(rep, "vms", "c", order(10));
  EXPECT_EQ(orders.entries(), 3u);
  EXPECT_EQ(orders.find(rep, "vms", "b"), nullptr);
  EXPECT_NE(orders.find(rep, "vms", "a"), nullptr);
  orders.keep(rep, "vms", "big", order(90));
  EXPECT_LE(orders.rows(), 100u);
  EXPECT_NE(orders.find(rep, "vms", "big"), nullptr);
  orders.keep(rep, "vms", "huge", order(101));  // more than the whole bound: not kept
  EXPECT_EQ(orders.find(rep, "vms", "huge"), nullptr);

  auto next = std::make_shared<const report::Report>();
  EXPECT_EQ(orders.find(next, "vms", "big"), nullptr);
  EXPECT_EQ(orders.entries(), 0u);
  EXPECT_EQ(orders.rows(), 0u);
  orders.keep(next, "vms", "a", order(5));
  rep.reset();
  next.reset();
  auto third = std::make_shared<const report::Report>();
  EXPECT_EQ(orders.find(third, "vms", "a"), nullptr);
}

}  // namespace
}  // namespace km::server

#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace km::base {
namespace {

using namespace std::chrono_literals;

// Waits (without asking the context) until `flag` is set or 5 s pass.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(Context, CallbacksFireAtTheDeadlineAlsoForChildrenThatInheritIt) {
  Context parent = Context::background().withTimeout(50ms);
  Context child = parent.child();
  Context later = parent.withTimeout(1h);  // the parent's deadline comes first
  std::atomic<bool> childDone{false}, laterDone{false};
  auto r1 = child.onDone([&] { childDone = true; });
  auto r2 = later.onDone([&] { laterDone = true; });
  EXPECT_TRUE(eventually(childDone));
  EXPECT_TRUE(eventually(laterDone));
  ASSERT_TRUE(later.err().has_value());
  EXPECT_TRUE(is(*later.err(), errDeadlineExceeded));
  EXPECT_TRUE(is(*child.err(), errDeadlineExceeded));
}

TEST(Context, AnEarlierDeadlineOfAChildFiresFirst) {
  Context parent = Context::background().withTimeout(1h);
  Context child = parent.withTimeout(30ms);
  std::atomic<bool> done{false};
  auto r = child.onDone([&] { done = true; });
  EXPECT_TRUE(eventually(done));
  EXPECT_TRUE(is(*child.err(), errDeadlineExceeded));
  EXPECT_FALSE(parent.done());
}

// Hours of requests and calls, each under a long limit and over in moments,
// must not pile up in the deadline watcher.
TEST(Context, ContextsThatAreGoneLeaveTheDeadlineWatch) {
  const size_t before = Context::watchedDeadlines();
  Context scan = Context::background().withTimeout(1h);
  EXPECT_EQ(Context::watchedDeadlines(), before + 1);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Context call = scan.withTimeout(30min);
        Context inner = call.child();
        if (i % 2) call.cancel();
        Context cleanup = Context::cleanup(10s);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Context::watchedDeadlines(), before + 1);
  scan.cancel();
}

}  // namespace
}  // namespace km::base

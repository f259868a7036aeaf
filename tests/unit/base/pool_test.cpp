#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/ordered.hpp"

namespace km::base {
namespace {

// Every task runs once, tasks that start tasks of their own finish (the
// waiter helps), and the first failure reaches the waiter.
TEST(Pool, GroupsRunEveryTaskAndNest) {
  Pool pool(4);
  std::atomic<int> runs{0};
  {
    TaskGroup outer(pool);
    for (int i = 0; i < 8; ++i)
      outer.run([&] {
        TaskGroup inner(pool);
        for (int j = 0; j < 50; ++j) inner.run([&] { ++runs; });
        inner.wait();
      });
    outer.wait();
  }
  EXPECT_EQ(runs.load(), 400);

  TaskGroup failing(pool);
  failing.run([] { throw std::runtime_error("piece failed"); });
  failing.run([&] { ++runs; });
  EXPECT_THROW(failing.wait(), std::runtime_error);
  EXPECT_EQ(runs.load(), 401);
}

// A waiter runs only its own group's tasks: here the thread computing a
// once-only value waits for its pieces, and the other tasks, which also need
// that value, must not be run by it (that would wait on itself for ever).
TEST(Pool, WaiterRunsOnlyItsOwnTasks) {
  Pool pool(4);
  std::once_flag once;
  std::atomic<int> pieces{0}, users{0};
  auto value = [&] {
    std::call_once(once, [&] {
      TaskGroup inner(pool);
      for (int j = 0; j < 64; ++j) inner.run([&] { ++pieces; });
      inner.wait();
    });
  };
  TaskGroup outer(pool);
  for (int i = 0; i < 64; ++i)
    outer.run([&] {
      value();
      ++users;
    });
  outer.wait();
  EXPECT_EQ(pieces.load(), 64);
  EXPECT_EQ(users.load(), 64);
}

TEST(Pool, ParallelForCoversEachIndexOnce) {
  Pool pool(4);
  for (size_t threads : {size_t{1}, size_t{4}}) {
    pool.setParallelism(threads);
    for (size_t n : {size_t{0}, size_t{1}, size_t{999}, size_t{100000}}) {
      std::vector<std::atomic<int>> hits(n);
      parallelFor(
          n, 100,
          [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) ++hits[i];
          },
          pool);
      size_t wrong = 0;
      for (auto& h : hits) wrong += h.load() != 1;
      EXPECT_EQ(wrong, 0u) << n << " on " << threads;
    }
  }
}

// With a parallelism of one, work runs on the caller in order.
TEST(Pool, SequentialRunsOnTheCaller) {
  Pool pool(4);
  pool.setParallelism(1);
  EXPECT_EQ(pool.parallelism(), 1u);
  std::vector<int> order;
  auto self = std::this_thread::get_id();
  bool elsewhere = false;
  TaskGroup g(pool);
  for (int i = 0; i < 20; ++i)
    g.run([&, i] {
      elsewhere |= std::this_thread::get_id() != self;
      order.push_back(i);
    });
  g.wait();
  EXPECT_FALSE(elsewhere);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// Results come back in submission order with at most `window` in flight;
// a taker that says stop skips what has not started.
TEST(Ordered, InOrderBoundedAndStoppable) {
  Pool pool(6);
  for (size_t threads : {size_t{1}, size_t{6}}) {
    pool.setParallelism(threads);
    std::atomic<int> inFlight{0}, most{0}, started{0};
    std::vector<int> got;
    {
      Ordered<int> q(3, pool);
      for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(q.push(
            [&, i] {
              ++started;
              int now = ++inFlight;
              for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
              }
              std::this_thread::sleep_for(std::chrono::microseconds(200 - i));
              --inFlight;
              return i;
            },
            [&](int&& v) {
              got.push_back(v);
              return true;
            }));
      EXPECT_TRUE(q.drain([&](int&& v) {
        got.push_back(v);
        return true;
      }));
    }
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], i);
    EXPECT_LE(most.load(), 3) << threads;

    started = 0;
    int taken = 0;
    bool pushed = true;
    {
      Ordered<int> q(3, pool);
      for (int i = 0; i < 1000 && pushed; ++i)
        pushed = q.push([&, i] { return ++started, i; }, [&](int&&) { return ++taken < 5; });
    }
    EXPECT_FALSE(pushed);
    EXPECT_EQ(taken, 5);
    EXPECT_LE(started.load(), 5 + 3) << threads;
  }
}

// A caller waiting for a result runs the queue's tasks that no worker has
// started: with the pool's only worker held up, the stream still completes,
// in order, every task run by the caller.
TEST(Ordered, CallerRunsTasksNoWorkerHasStarted) {
  Pool pool(2);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> workerBusy{false};
  pool.submit([&] {
    workerBusy = true;
    std::lock_guard wait(gate);
  });
  while (!workerBusy) std::this_thread::yield();

  auto self = std::this_thread::get_id();
  std::atomic<int> onCaller{0};
  std::vector<int> got;
  auto take = [&](int&& v) {
    got.push_back(v);
    return true;
  };
  {
    Ordered<int> q(2, pool);
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(q.push([&, i] { return onCaller += std::this_thread::get_id() == self, i; }, take));
    EXPECT_TRUE(q.drain(take));
  }
  hold.unlock();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(onCaller.load(), 50);
}

}  // namespace
}  // namespace km::base

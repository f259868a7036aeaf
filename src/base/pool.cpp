#include "base/pool.hpp"

#include <sched.h>

#include <algorithm>

namespace km::base {

namespace {

// How many tasks this thread is running, one inside another.
thread_local int tRunning = 0;

struct Running {
  Running() { ++tRunning; }
  ~Running() { --tRunning; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

}  // namespace

Pool::Pool(size_t threads) : limit_(1) {
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the pool is smaller
    }
  }
  // The workers read the limit as soon as they start.
  std::lock_guard lock(mu_);
  limit_ = workers_.size() + 1;
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

size_t Pool::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

Pool& Pool::shared() {
  static Pool pool(usableCores());
  return pool;
}

size_t Pool::parallelism() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void Pool::setParallelism(size_t n) {
  {
    std::lock_guard lock(mu_);
    limit_ = std::clamp<size_t>(n, 1, workers_.size() + 1);
  }
  wake_.notify_all();
}

void Pool::submit(std::function<void()> task) { enqueue(std::move(task), false); }

void Pool::enqueue(std::function<void()> task, bool first) {
  {
    std::lock_guard lock(mu_);
    if (first)
      queue_.push_front(std::move(task));
    else
      queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Pool::work(size_t index) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Worker i takes part only while the parallelism is above i.
    wake_.wait(lock, [&] { return stop_ || (index < limit_ && !queue_.empty()); });
    if (stop_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    {
      Running running;
      task();
    }
    task = nullptr;  // what it holds is released outside the lock
    lock.lock();
  }
}

TaskGroup::TaskGroup(Pool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the owner did not wait; nothing to report to
  }
}

void TaskGroup::run(std::function<void()> task) {
  if (pool_.parallelism() <= 1) {
    try {
      task();
    } catch (...) {
      std::lock_guard lock(state_->mu);
      if (!state_->error) state_->error = std::current_exception();
    }
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->queued.push_back(std::move(task));
    ++state_->pending;
  }
  // A ticket: whichever worker takes it runs one of the group's tasks, if
  // the waiter has not run them all itself by then. A group started by a
  // running task goes first.
  pool_.enqueue([state = state_] { runQueued(*state); }, tRunning > 0);
}

bool TaskGroup::runQueued(State& s) {
  std::function<void()> task;
  {
    std::lock_guard lock(s.mu);
    if (s.queued.empty()) return false;
    task = std::move(s.queued.front());
    s.queued.pop_front();
  }
  std::exception_ptr error;
  try {
    Running running;
    task();
  } catch (...) {
    error = std::current_exception();
  }
  task = nullptr;
  std::lock_guard lock(s.mu);
  if (error && !s.error) s.error = error;
  if (--s.pending == 0) s.done.notify_all();
  return true;
}

void TaskGroup::wait() {
  while (runQueued(*state_)) {
  }
  std::exception_ptr error;
  {
    std::unique_lock lock(state_->mu);
    state_->done.wait(lock, [&] { return state_->pending == 0; });
    std::swap(error, state_->error);
  }
  if (error) std::rethrow_exception(error);
}

void parallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn, Pool& pool) {
  if (n == 0) return;
  size_t threads = pool.parallelism();
  grain = std::max<size_t>(grain, 1);
  // A few ranges per thread even out ranges that cost more than others.
  size_t parts = std::min(n / grain, threads * 4);
  if (threads <= 1 || parts <= 1) {
    fn(0, n);
    return;
  }
  TaskGroup group(pool);
  for (size_t p = 0; p < parts; ++p) {
    size_t begin = n * p / parts, end = n * (p + 1) / parts;
    group.run([&fn, begin, end] { fn(begin, end); });
  }
  group.wait();
}

}  // namespace km::base

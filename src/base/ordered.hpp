#pragma once
// Tasks run on the pool whose results are taken back in the order they were
// queued: the blocks of a compressed stream, the pieces of a workbook. At
// most `window` results are in flight, so memory stays bounded however long
// the stream. With a sequential pool each task runs as it is queued.
//
// A caller that has to wait for a result runs the queue's tasks that no
// worker has started yet itself (only this queue's, as a TaskGroup does), so
// it works instead of idling: on two cores both take part.
//
// Cancelling (or a taker that returns false) skips the tasks not yet
// started; those running finish, and the destructor waits for them.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/pool.hpp"

namespace km::base {

template <class T>
class Ordered {
 public:
  using Task = std::function<T()>;
  using Take = std::function<bool(T&&)>;

  explicit Ordered(size_t window = 0, Pool& pool = Pool::shared())
      : pool_(pool),
        window_(window ? window : 2 * pool.parallelism()),
        inline_(pool.parallelism() <= 1),
        shared_(std::make_shared<Shared>()) {}
  ~Ordered() {
    cancel();
    while (!slots_.empty()) {
      waitFor(*slots_.front());
      slots_.pop_front();
    }
  }
  Ordered(const Ordered&) = delete;
  Ordered& operator=(const Ordered&) = delete;

  // Queues `task`; while the window is full, hands the oldest results to
  // `take` first. False once cancelled or a taker said stop.
  bool push(Task task, const Take& take) {
    if (cancelled()) return false;
    if (inline_) {
      try {
        if (take(task())) return true;
      } catch (...) {  // a failed piece ends the stream, as on the pool
      }
      cancel();
      return false;
    }
    while (slots_.size() >= window_)
      if (!takeFront(take)) return false;
    auto slot = std::make_shared<Slot>();
    slot->task = std::move(task);
    slots_.push_back(slot);
    pool_.submit([shared = shared_, slot] {
      if (claim(*slot)) run(*shared, *slot);
    });
    return true;
  }
  // Hands every remaining result to `take`, in order. False when cancelled
  // or a taker said stop.
  bool drain(const Take& take) {
    while (!slots_.empty())
      if (!takeFront(take)) return false;
    return !cancelled();
  }
  void cancel() { shared_->cancelled = true; }
  bool cancelled() const { return shared_->cancelled.load(); }

 private:
  struct Slot {
    Task task;  // until whoever claims it runs it
    std::atomic<bool> claimed{false};
    std::optional<T> value;
    bool done = false;  // under Shared::mu
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
  };

  // True for the one thread that gets to run the slot's task.
  static bool claim(Slot& slot) { return !slot.claimed.exchange(true); }
  static void run(Shared& shared, Slot& slot) {
    std::optional<T> value;
    if (!shared.cancelled.load()) {
      try {
        value.emplace(slot.task());
      } catch (...) {
        shared.cancelled = true;  // a failed piece ends the stream
      }
    }
    slot.task = nullptr;  // what it holds is released before the result is taken
    std::lock_guard lock(shared.mu);
    slot.value = std::move(value);
    slot.done = true;
    shared.cv.notify_all();
  }
  bool done(const Slot& slot) const {
    std::lock_guard lock(shared_->mu);
    return slot.done;
  }
  // Runs the queue's tasks that no worker has started, the given one first,
  // until it is done; then waits for it without running any other work (the
  // taker may hold what other tasks need).
  void waitFor(Slot& slot) {
    for (const auto& s : slots_) {
      if (done(slot)) return;
      if (claim(*s)) run(*shared_, *s);
    }
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return slot.done; });
  }
  bool takeFront(const Take& take) {
    std::shared_ptr<Slot> slot = slots_.front();
    waitFor(*slot);
    slots_.pop_front();
    if (cancelled() || !slot->value) return cancel(), false;
    if (!take(std::move(*slot->value))) return cancel(), false;
    return true;
  }

  Pool& pool_;
  size_t window_;
  bool inline_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Slot>> slots_;
};

}  // namespace km::base

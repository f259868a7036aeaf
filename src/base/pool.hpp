#pragma once
// The program's shared worker pool, sized to the cores this process may run
// on (its CPU affinity), for large independent work: the views of a report,
// the sheets and deflate blocks of a workbook, the blocks of a gzip answer.
//
// Tasks queued from inside a running task (the ranges of a split view, the
// parts of a longer piece of work) go ahead of the tasks that have not
// started yet, so that work already under way finishes first and the
// longest chain of a job is not left waiting behind its shorter siblings.
//
// A thread that waits for a group of tasks runs the group's tasks that have
// not started yet itself (only its own: a task of another group might need a
// lock or a once-only result the waiter holds), so tasks may start tasks of
// their own without the pool running dry or deadlocking. With a parallelism
// of one everything runs on the calling thread, in submission order, which is
// the sequential path (and what a one- or two-core machine often gets).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace km::base {

class Pool {
 public:
  // A pool of `threads` threads in all: the caller and threads - 1 workers.
  explicit Pool(size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool of the whole program, sized to the usable cores.
  static Pool& shared();
  // The cores this process may run on (at least one).
  static size_t usableCores();

  // How many threads work at once, the caller included (at most the size).
  size_t parallelism() const;
  // Limits the threads that work at once (1 = sequential); benchmarks and
  // tests compare the two. Takes effect for tasks submitted afterwards.
  void setParallelism(size_t n);
  size_t size() const { return workers_.size() + 1; }

  // Queues a task for any worker.
  void submit(std::function<void()> task);

 private:
  friend class TaskGroup;
  // Queues a task; `first` puts it ahead of the queued ones.
  void enqueue(std::function<void()> task, bool first);
  void work(size_t index);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t limit_;
  bool stop_ = false;
};

// Tasks that are waited for together. A task's exception is kept and thrown
// again by wait() (the first one). Runs inline when the pool is sequential.
class TaskGroup {
 public:
  explicit TaskGroup(Pool& pool = Pool::shared());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void run(std::function<void()> task);
  // Returns once every task has finished, running the group's tasks that
  // no worker has started meanwhile.
  void wait();

 private:
  // Shared with the pool's tickets, which may outlive the group.
  struct State {
    std::mutex mu;
    std::condition_variable done;
    std::deque<std::function<void()>> queued;
    size_t pending = 0;  // queued or running
    std::exception_ptr error;
  };
  // Runs one of the group's queued tasks; false when none is left.
  static bool runQueued(State& s);

  Pool& pool_;
  std::shared_ptr<State> state_;
};

// Calls fn(begin, end) over [0, n) in ranges of at least `grain` items, at
// most a few per thread; one call over everything when that does not pay.
void parallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn,
                 Pool& pool = Pool::shared());

// The results of items [0, n) in item order: fn(begin, end, out) appends
// those of items [begin, end) to `out`. Ranges of at least `grain` items run
// on the pool and are joined in order (each range moved into place on the
// pool too; T is default-constructible), so the result equals one pass.
template <class T, class Fn>
std::vector<T> collectInRanges(size_t n, size_t grain, Fn&& fn, Pool& pool = Pool::shared()) {
  size_t threads = pool.parallelism();
  size_t parts = std::min(n / std::max<size_t>(grain, 1), threads * 2);
  std::vector<T> out;
  if (threads <= 1 || parts <= 1) {
    fn(size_t{0}, n, out);
    return out;
  }
  std::vector<std::vector<T>> ranges(parts);
  {
    TaskGroup tasks(pool);
    for (size_t p = 0; p < parts; ++p)
      tasks.run([&, p] { fn(n * p / parts, n * (p + 1) / parts, ranges[p]); });
    tasks.wait();
  }
  // Each range moves its results to where they go, on the pool.
  std::vector<size_t> at(parts + 1);
  for (size_t p = 0; p < parts; ++p) at[p + 1] = at[p] + ranges[p].size();
  out.resize(at[parts]);
  {
    TaskGroup tasks(pool);
    for (size_t p = 0; p < parts; ++p)
      tasks.run([&, p] {
        std::move(ranges[p].begin(), ranges[p].end(), out.begin() + static_cast<ptrdiff_t>(at[p]));
        std::vector<T>().swap(ranges[p]);
      });
    tasks.wait();
  }
  return out;
}

}  // namespace km::base

#pragma once
// Work on threads of their own: scan jobs, file listings, logouts of replaced
// sessions, quit.
//
// Lock: `mu_` guards the running threads and the one finished thread not yet
// joined. It is a leaf: nothing else is locked while it is held, and no task
// runs under it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "log/logger.hpp"

namespace km::server {

class TaskRunner {
 public:
  explicit TaskRunner(const log::Logger& log) : log_(log) {}
  // Waits for the running tasks.
  ~TaskRunner() { waitAll(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `fn` on a thread of its own; a failure is logged. Out of threads,
  // it runs on the caller's.
  void start(std::function<void()> fn);
  // The number of tasks still running.
  size_t running() const;
  // Waits until no task runs and joins the last finished thread.
  void waitAll();

 private:
  const log::Logger& log_;
  // A task that finishes joins the one that finished before it, so at most
  // one finished thread is left unjoined.
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<uint64_t, std::thread> tasks_;  // running, by id
  std::thread finished_;
  uint64_t ids_ = 0;
};

}  // namespace km::server

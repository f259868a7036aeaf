#include "server/task_runner.hpp"

#include <memory>
#include <system_error>
#include <utility>

namespace km::server {

void TaskRunner::start(std::function<void()> fn) {
  auto work = std::make_shared<std::function<void()>>(std::move(fn));
  auto runWork = [this, work] {
    try {
      (*work)();
    } catch (const std::exception& e) {
      log_.error("background task failed", {{"err", std::string(e.what())}});
    } catch (...) {
      log_.error("background task failed", {{"err", std::string("unknown exception")}});
    }
    *work = nullptr;  // what it holds (a session, say) goes before the task counts as finished
  };
  std::unique_lock lk(mu_);
  uint64_t id = ++ids_;
  auto body = [this, id, runWork] {
    runWork();
    std::thread before;
    {
      std::lock_guard done(mu_);
      auto it = tasks_.find(id);
      before = std::exchange(finished_, std::move(it->second));
      tasks_.erase(it);
      done_.notify_all();
    }
    // The thread that finished before this one has nothing left to run.
    if (before.joinable()) before.join();
  };
  try {
    // The task cannot reach its end before it is in the map: that needs mu_.
    tasks_.emplace(id, std::thread(body));
    return;
  } catch (const std::system_error& e) {
    log_.error("could not start a thread; running the task on this one", {{"err", std::string(e.what())}});
  }
  lk.unlock();
  // Out of threads: slower, but a job still ends, a session is still logged out.
  runWork();
}

size_t TaskRunner::running() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void TaskRunner::waitAll() {
  std::unique_lock lk(mu_);
  done_.wait(lk, [&] { return tasks_.empty(); });
  std::thread last = std::move(finished_);
  lk.unlock();
  if (last.joinable()) last.join();
}

}  // namespace km::server

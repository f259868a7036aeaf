#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace km::base {

const ErrorId errCanceled{"context canceled"};
const ErrorId errDeadlineExceeded{"context deadline exceeded"};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  const ErrorId* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  Registration parentReg;
  bool timerStarted = false;
  // The deadline watcher's entry for this context (0: none).
  uint64_t watchId = 0;
  Clock::time_point watchAt{};

  ~State();

  void end(const ErrorId* why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (reason) return;
      reason = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Deadline expiry is checked lazily by done()/err() and actively by a
  // watcher thread so that onDone callbacks fire on time.
  bool expired() {
    if (reason) return true;
    if (deadline && Clock::now() >= *deadline) {
      reason = &errDeadlineExceeded;
      return true;
    }
    return false;
  }
};

namespace {

// One thread ends contexts at their deadlines, so that onDone callbacks fire
// on time. A context leaves the watch when it is destroyed, so contexts that
// end early (most do) hold no entry until their deadline.
class DeadlineWatcher {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;
  static DeadlineWatcher& instance() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed
    return *w;
  }
  // Called before the context is shared, so watchId needs no lock.
  void add(const std::shared_ptr<Context::State>& s, Context::Clock::time_point at) {
    std::lock_guard lk(mu_);
    s->watchId = ++ids_;
    s->watchAt = at;
    items_.emplace(Key{at, s->watchId}, s);
    cv_.notify_all();
  }
  void remove(const Key& k) {
    std::lock_guard lk(mu_);
    items_.erase(k);
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  DeadlineWatcher() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = items_.begin();
      if (Context::Clock::now() < it->first.first) {
        // A copy: the entry may be removed while the wait has the lock released.
        const Context::Clock::time_point at = it->first.first;
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = it->second.lock();
      items_.erase(it);
      lk.unlock();
      if (s) s->end(&errDeadlineExceeded);
      s.reset();  // may destroy the context, which takes mu_
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ids_ = 0;
  std::map<Key, std::weak_ptr<Context::State>> items_;
};

}  // namespace

Context::State::~State() {
  if (watchId) DeadlineWatcher::instance().remove({watchAt, watchId});
}

size_t Context::watchedDeadlines() { return DeadlineWatcher::instance().size(); }

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
}

Context Context::background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::cleanup(std::chrono::milliseconds limit) {
  auto s = std::make_shared<State>();
  Context c(s);
  return c.withTimeout(limit);
}

Context Context::child() const {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lk(state_->mu);
    s->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = s;
  s->parentReg = onDone([weak, parent = state_] {
    if (auto c = weak.lock()) {
      const ErrorId* why;
      {
        std::lock_guard lk(parent->mu);
        why = parent->reason ? parent->reason : &errCanceled;
      }
      c->end(why);
    }
  });
  // An inherited deadline needs no watch of its own: the ancestor that set it
  // ends at it and ends this context with it.
  return Context(s);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = child();
  bool earlier;
  {
    std::lock_guard lk(c.state_->mu);
    earlier = !c.state_->deadline || t < *c.state_->deadline;
    if (earlier) c.state_->deadline = t;
  }
  if (earlier) DeadlineWatcher::instance().add(c.state_, t);
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { state_->end(&errCanceled); }

bool Context::done() const {
  bool fire = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->reason) return true;
    fire = state_->expired();
    if (fire) state_->reason = nullptr;  // let end() run the callbacks
  }
  if (fire) state_->end(&errDeadlineExceeded);
  return fire;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return Error(*state_->reason);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(state_->mu);
  for (;;) {
    if (state_->reason) return true;
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (Clock::now() >= limit) break;
    state_->cv.wait_until(lk, limit);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    lk.unlock();
    state_->end(&errDeadlineExceeded);
    return true;
  }
  return false;
}

void Context::wait() const {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  done();  // settle an expired deadline first
  uint64_t id;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->reason) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace km::base

#pragma once
// Cancellation plus deadline. A Context is a cheap handle to shared state;
// children end when their parent ends. Blocking calls either poll done()/err(),
// wait with waitFor(), or register an onDone callback to abort their I/O.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace km::base {

extern const ErrorId errCanceled;          // "context canceled"
extern const ErrorId errDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A context that never ends by itself.
  static Context background();
  // A context detached from any cancellation, for clean-up calls that must
  // still go out after a cancel: it ends only after `limit` (10 s by default).
  static Context cleanup(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // A child that ends with this one or when cancel() is called on it.
  Context child() const;
  // A child that also ends at the deadline.
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context and its children with errCanceled.
  void cancel() const;

  bool done() const;
  // errCanceled or errDeadlineExceeded once done; nothing before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or `d` passes; true when it ended.
  bool waitFor(Clock::duration d) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once if it already has). The
  // returned handle unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();

   private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  Context() : Context(background()) {}

  // How many contexts the deadline watcher holds (tests).
  static size_t watchedDeadlines();

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace km::base

#pragma once
// Turns for the password checks of network sign-ins. Each check is costly, so
// a few run at a time; a flood of attempts must not starve everyone else:
// an address waits with at most a few attempts, an address with fewer recent
// failures goes first, then the one with fewer checks running, then the
// earliest.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace km::server {

class SignInTurns {
 public:
  static constexpr int kTurns = 4;
  static constexpr int kPerAddress = 8;

  class Turn {
   public:
    Turn(SignInTurns* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), address_(std::move(o.address_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->release(address_);
    }

   private:
    SignInTurns* owner_;
    std::string address_;
  };

  // A turn, or nothing when the context ends first or the address already
  // has kPerAddress attempts waiting or running.
  std::optional<Turn> take(const base::Context& ctx, const std::string& address, int recentFailures);

 private:
  struct Waiter {
    uint64_t seq;
    std::string address;
    int failures;
  };
  void release(const std::string& address);
  // Whether `w` is the waiter to go next; under mu_.
  bool firstLocked(const Waiter& w) const;
  int runningOf(const std::string& address) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Waiter> waiting_;
  std::map<std::string, int> running_, queued_;
  int runningTotal_ = 0;
  uint64_t next_ = 0;
};

}  // namespace km::server

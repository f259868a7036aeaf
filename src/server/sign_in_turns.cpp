#include "server/sign_in_turns.hpp"

#include <chrono>
#include <tuple>

namespace km::server {

int SignInTurns::runningOf(const std::string& address) const {
  auto it = running_.find(address);
  return it == running_.end() ? 0 : it->second;
}

bool SignInTurns::firstLocked(const Waiter& w) const {
  auto rank = [this](const Waiter& x) { return std::tuple(x.failures, runningOf(x.address), x.seq); };
  for (const auto& other : waiting_)
    if (&other != &w && rank(other) < rank(w)) return false;
  return true;
}

std::optional<SignInTurns::Turn> SignInTurns::take(const base::Context& ctx, const std::string& address,
                                                   int recentFailures) {
  std::unique_lock lock(mu_);
  if (queued_[address] >= kPerAddress) return std::nullopt;
  ++queued_[address];
  auto me = waiting_.insert(waiting_.end(), Waiter{next_++, address, recentFailures});
  bool got = false;
  while (!ctx.done()) {
    if (runningTotal_ < kTurns && firstLocked(*me)) {
      got = true;
      break;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  waiting_.erase(me);
  if (!got) {
    if (--queued_[address] == 0) queued_.erase(address);
    cv_.notify_all();
    return std::nullopt;
  }
  ++running_[address];
  ++runningTotal_;
  return Turn(this, address);
}

void SignInTurns::release(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    if (--running_[address] == 0) running_.erase(address);
    if (--queued_[address] == 0) queued_.erase(address);
    --runningTotal_;
  }
  cv_.notify_all();
}

}  // namespace km::server

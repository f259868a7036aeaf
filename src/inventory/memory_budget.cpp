/*
 * Counts bytes against a limit with atomics, so threads can share one budget.
 */
#include "inventory/memory_budget.hpp"

namespace km::inventory {

bool MemoryBudget::take(int64_t n) {
  int64_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Comparing with the remaining room avoids computing cur + n, which could overflow for a huge
    // n.
    if (n > limit_ - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace km::inventory

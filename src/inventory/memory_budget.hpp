#pragma once
// The memory that decoded scan-file records may occupy. The element budgets
// alone do not bound memory (200,000 empty VM records fit in a few hundred
// kilobytes of file), so the reader counts what it builds: each record's own
// size, the growth of every list, and the heap blocks of its texts. One
// budget can be shared by several readers so that together they stay within
// it.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace km::inventory {

// Enough for the largest estate the program is made for (200,000 VMs, 20,000
// hosts and the datastore file listing count about 1 GB); a hostile file is
// stopped well before it can make the program hold twice that.
inline constexpr int64_t kMaxDecodedBytes = int64_t{1536} << 20;

// A scan file as the program writes it spells out every field, so its
// records occupy only a few times its own bytes. A file whose records ask
// for far more than that (200,000 empty records in 600 KB) is refused however
// far it stays below the budget: a read may hold this much plus
// kDecodedPerFileByte times the bytes read so far.
inline constexpr int64_t kDecodedSlack = int64_t{64} << 20;
inline constexpr int64_t kDecodedPerFileByte = 64;

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit = kMaxDecodedBytes) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes; false, with nothing taken, when that would pass the limit.
  bool take(int64_t n);
  void give(int64_t n);
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// The bytes the allocator sets aside for a request of n bytes (its header
// and rounding included), so that the count follows what the process holds.
inline int64_t heapBlock(size_t n) {
  size_t chunk = (n + sizeof(size_t) + 15) & ~size_t{15};
  return static_cast<int64_t>(chunk < 32 ? 32 : chunk);
}

}  // namespace km::inventory

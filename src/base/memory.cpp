#include "base/memory.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace km::base {

void returnFreedMemory() { malloc_trim(0); }

void returnFreedMemoryAtMostEvery(std::chrono::steady_clock::duration interval) {
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min() / 2};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t before = last.load();
  if (now - before < interval.count() || !last.compare_exchange_strong(before, now)) return;
  returnFreedMemory();
}

void returnLargeBlocksAtOnce() { mallopt(M_MMAP_THRESHOLD, 4 << 20); }

void keepOutOfCoreDumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace km::base

#include "base/memory.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace km::base {

void returnFreedMemory() { malloc_trim(0); }

void returnFreedMemoryAtMostEvery(std::chrono::steady_clock::duration interval) {
  // Half the minimum, because subtracting the full minimum from the clock would overflow.
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min() / 2};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t before = last.load();
  // When several threads arrive together, only the one whose exchange succeeds goes on to trim.
  if (now - before < interval.count() || !last.compare_exchange_strong(before, now)) return;
  returnFreedMemory();
}

void returnLargeBlocksAtOnce() { mallopt(M_MMAP_THRESHOLD, 4 << 20); }

int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long size = 0, resident = 0;
  int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  long page = ::sysconf(_SC_PAGESIZE);
  return got == 2 && page > 0 ? resident * page : 0;
}

int64_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? int64_t{pages} * page : 0;
}

int64_t defaultMemoryLimit() { return std::max<int64_t>(physicalMemory() / 2, int64_t{2} << 30); }

std::optional<int64_t> parseByteSize(std::string_view text) {
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n < 0) return std::nullopt;
  std::string unit;
  for (const char* p = end; p != text.data() + text.size(); ++p)
    unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  int shift = -1;
  if (unit.empty() || unit == "b") shift = 0;
  for (auto [letter, s] : {std::pair{'k', 10}, {'m', 20}, {'g', 30}, {'t', 40}})
    if (unit == std::string(1, letter) || unit == std::string(1, letter) + "b" ||
        unit == std::string(1, letter) + "ib")
      shift = s;
  if (shift < 0) return std::nullopt;
  double bytes = n * static_cast<double>(int64_t{1} << shift);
  if (bytes >= 9.0e18) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

void keepOutOfCoreDumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace km::base

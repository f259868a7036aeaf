// A shared object whose last reader, in any thread, gives its memory back.
#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"

namespace km::base {
namespace {

struct Big {
  std::vector<std::string> texts;
};

// First in this file: the next test leaves free room in the heap that large
// blocks would be carved from.
TEST(Memory, LargeBlocksGoBackAtOnce) {
  returnLargeBlocksAtOnce();
  // A block freed once would make the allocator keep later ones of its size:
  // twenty blocks of 8 MiB, each followed by a small block that stays, all
  // freed, leave holes that only pages of their own give back.
  std::make_unique<char[]>(size_t{16} << 20).reset();
  std::vector<std::unique_ptr<int>> pins;
  std::vector<std::unique_ptr<char[]>> blocks;
  const int64_t before = testsupport::procStatus("VmRSS");
  for (int i = 0; i < 20; ++i) {
    blocks.push_back(std::make_unique<char[]>(size_t{8} << 20));
    std::memset(blocks.back().get(), 1, size_t{8} << 20);
    pins.push_back(std::make_unique<int>(i));
  }
  blocks.clear();
  if (!testsupport::kSanitizerAllocator) {
    EXPECT_LT(testsupport::procStatus("VmRSS") - before, int64_t{32} << 20);
  }
}

TEST(Memory, TheLastCopyFreesAndReturnsTheMemory) {
  // 200 MB of texts with a small block that stays after every sixteenth, so
  // that freeing them leaves holes that only handing pages back can shrink.
  std::vector<std::unique_ptr<int>> pins;
  auto big = std::make_shared<Big>();
  for (int i = 0; i < 200'000; ++i) {
    big->texts.emplace_back(1000, 'x');
    if (i % 16 == 0) pins.push_back(std::make_unique<int>(i));
  }
  std::weak_ptr<const Big> watch = big;
  auto shared = returnedWhenReleased(std::shared_ptr<const Big>(std::move(big)));
  auto reader = shared;
  shared.reset();
  EXPECT_FALSE(watch.expired());  // a reader still holds it
  EXPECT_EQ(reader->texts.size(), 200'000u);
  const int64_t before = testsupport::procStatus("VmRSS");
  std::thread([r = std::move(reader)]() mutable { r.reset(); }).join();
  EXPECT_TRUE(watch.expired());
  if (!testsupport::kSanitizerAllocator) {
    EXPECT_LT(testsupport::procStatus("VmRSS"), before - (150 << 20));
  }
  EXPECT_EQ(returnedWhenReleased(std::shared_ptr<const Big>()), nullptr);
}

TEST(Memory, FreedMemoryGoesBackAtMostOnceInAnInterval) {
  if (testsupport::kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks";
  // Frees 200 MB of texts that leave holes (a small block stays after every
  // sixteenth), then asks for the memory back; gives the RSS it fell by.
  std::vector<std::unique_ptr<int>> pins;
  auto freedThenReturned = [&pins](std::chrono::seconds interval) {
    {
      std::vector<std::string> texts;
      for (int i = 0; i < 200'000; ++i) {
        texts.emplace_back(1000, 'x');
        if (i % 16 == 0) pins.push_back(std::make_unique<int>(i));
      }
      texts.clear();
      texts.shrink_to_fit();
    }
    const int64_t before = testsupport::procStatus("VmRSS");
    returnFreedMemoryAtMostEvery(interval);
    return before - testsupport::procStatus("VmRSS");
  };
  EXPECT_GT(freedThenReturned(std::chrono::hours(1)), int64_t{100} << 20);  // the first time
  EXPECT_LT(freedThenReturned(std::chrono::hours(1)), int64_t{50} << 20);   // within the hour: kept
  EXPECT_GT(freedThenReturned(std::chrono::seconds(0)), int64_t{100} << 20);
}

}  // namespace
}  // namespace km::base

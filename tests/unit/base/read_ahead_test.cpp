#include "base/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace km::base {
namespace {

// A stream of `total` bytes given in pieces of irregular sizes.
std::string streamBytes(size_t total) {
  std::string s(total, '\0');
  uint32_t x = 12345;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

TEST(ReadAhead, SameBytesThenTheEndOrTheError) {
  const std::string data = streamBytes(3'000'001);
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    size_t at = 0, piece = 0;
    ReadAhead ra(
        [&](char* buf, size_t cap) -> Result<size_t> {
          if (at == data.size()) {
            if (failing) return fail("connection reset");
            return size_t{0};
          }
          size_t n = std::min({cap, data.size() - at, size_t{1} + (piece++ * 7919) % 100'000});
          std::copy_n(data.data() + at, n, buf);
          at += n;
          return n;
        },
        256 * 1024);
    std::string got;
    char buf[70'000];
    for (size_t cap = 1;; cap = cap * 3 % 69'997 + 1) {
      auto n = ra.read(buf, cap);
      if (!n) {
        EXPECT_TRUE(failing);
        EXPECT_EQ(n.error().message(), "connection reset");
        break;
      }
      ASSERT_LE(*n, cap);
      if (*n == 0) {
        EXPECT_FALSE(failing);
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  }
}

TEST(ReadAhead, ReadsNoFurtherThanItsWindowAndStopsWhenDestroyed) {
  std::atomic<size_t> given{0};
  std::atomic<bool> destroyed{false}, calledAfter{false};
  {
    ReadAhead ra(
        [&](char*, size_t cap) -> Result<size_t> {
          if (destroyed) calledAfter = true;
          given += cap;
          return cap;
        },
        1 << 20);
    char buf[100];
    ASSERT_EQ(ra.read(buf, sizeof buf).value(), sizeof buf);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The window, plus what the consumer has taken.
    EXPECT_LE(given.load(), size_t{(1 << 20) + 100});
  }
  destroyed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(calledAfter.load());
}

}  // namespace
}  // namespace km::base

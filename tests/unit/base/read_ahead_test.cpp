/*
 * Feeds ReadAhead from lambda sources and checks what a consumer gets through read: the bytes in
 * order, then 0 for the end or the source's own error. The source runs ahead of the consumer, so
 * the values that a test checks while a ReadAhead is alive are atomic. The last two tests put it
 * in an inner scope, because what they check is the effect of its destructor.
 */
#include "base/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace km::base {
namespace {

// A stream of `total` bytes given in pieces of irregular sizes.
std::string streamBytes(size_t total) {
  std::string s(total, '\0');
  uint32_t x = 12345;
  // The product wraps modulo 2^32, and the top byte is taken because the low bits of such a
  // generator repeat after short periods.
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
          // A piece is 1 to 100,000 bytes (1, then 7,920, then 15,839) before the two limits
          // apply. It is never 0 here, since 0 would mean the end of the stream.
          size_t n = std::min({cap, data.size() - at, size_t{1} + (piece++ * 7919) % 100'000});
          std::copy_n(data.data() + at, n, buf);
          at += n;
          return n;
        },
        256 * 1024);
    std::string got;
    char buf[70'000];
    // The caps run 1, 4, 13, 40 and so on. The remainder is at most 69,996, so a cap stays between
    // 1 and 69,997 and fits in buf.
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

TEST(ReadAhead, AReadWaitingForBytesIsBrokenOffWhenDestroyedBeforeTheEnd) {
  // The source gives one piece, then waits for bytes that do not come until
  // it is interrupted.
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
  int interrupts = 0, calls = 0;
  {
    ReadAhead ra(
        [&](char* buf, size_t) -> Result<size_t> {
          std::unique_lock lock(mu);
          if (calls++ == 0) {
            buf[0] = 'x';
            return size_t{1};
          }
          // The predicate is checked before sleeping, so an interrupt that comes before this call
          // starts waiting is not lost.
          cv.wait(lock, [&] { return interrupted; });
          return fail("interrupted");
        },
        ReadAhead::kWindow,
        [&] {
          std::lock_guard lock(mu);
          interrupted = true;
          ++interrupts;
          cv.notify_all();
        });
    char buf[1];
    ASSERT_EQ(ra.read(buf, 1).value(), 1u);
  }
  EXPECT_EQ(interrupts, 1);
  // A stream read to its end is not interrupted.
  {
    ReadAhead ra([](char*, size_t) -> Result<size_t> { return size_t{0}; }, ReadAhead::kWindow,
                 [&] { ++interrupts; });
    char buf[1];
    EXPECT_EQ(ra.read(buf, 1).value(), 0u);
  }
  EXPECT_EQ(interrupts, 1);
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
    // Gives the source time to run as far ahead as it will; the limit is then 1,048,576 + 100
    // bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The window, plus what the consumer has taken.
    EXPECT_LE(given.load(), size_t{(1 << 20) + 100});
  }
  destroyed = true;
  // A call still running after the destructor would have time to set calledAfter, which outlives
  // the inner scope for that reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(calledAfter.load());
}

}  // namespace
}  // namespace km::base

/*
 * Checks the ground that other code reports failures on: errors that keep their causes, contexts
 * that pass cancellation and deadlines on, and UTF-8 text cut without splitting characters. A
 * context ends with one of two fixed errors, and these are recognised by identity through the same
 * is() that the error test covers.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "base/utf8.hpp"

namespace km::base {
namespace {

const ErrorId errThing{"thing failed"};
struct Payload {
  int code;
};

TEST(Error, ChainsAndIdentity) {
  Error inner = Error::typed(Payload{7}, "bad payload");
  // withCause keeps the cause out of the text but in the chain: "bad payload" is missing from the
  // message, yet the payload with code 7 is still found.
  Error mid = Error::wrap("collect vc1", Error::withCause("section hosts", inner));
  EXPECT_EQ(mid.message(), "collect vc1: section hosts");
  ASSERT_NE(as<Payload>(mid), nullptr);
  EXPECT_EQ(as<Payload>(mid)->code, 7);
  EXPECT_FALSE(is(mid, errThing));
  Error e = Error::wrap("listen on x", errThing);
  EXPECT_EQ(e.message(), "listen on x: thing failed");
  EXPECT_TRUE(is(e, errThing));
  // Identity, not text: an error with the same text is a different error.
  EXPECT_FALSE(is(Error("thing failed"), errThing));
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context parent = Context::background().child();
  Context kid = parent.withTimeout(std::chrono::hours(1));
  // A plain bool will do, since the callback has run by the time cancel() returns.
  bool fired = false;
  auto reg = kid.onDone([&] { fired = true; });
  EXPECT_FALSE(kid.done());
  parent.cancel();
  EXPECT_TRUE(kid.done());
  EXPECT_TRUE(fired);
  EXPECT_TRUE(is(*kid.err(), errCanceled));
}

TEST(Context, DeadlineFiresOnItsOwn) {
  Context c = Context::background().withTimeout(std::chrono::milliseconds(30));
  std::atomic<bool> fired{false};
  auto reg = c.onDone([&] { fired = true; });
  // Nobody cancels here, so the test waits up to 200 × 5 ms = 1 s for a 30 ms deadline.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fired);
  EXPECT_TRUE(is(*c.err(), errDeadlineExceeded));
  EXPECT_TRUE(c.waitFor(std::chrono::seconds(1)));
}

TEST(Utf8, CutsAndCounts) {
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  // é takes bytes 2 and 3, so a limit of 2 drops it whole. In UTF-16 units the text is 1 + 1 + 2 +
  // 1 = 5, and a limit of 3 would split the emoji's pair, so the cut falls before it.
  EXPECT_EQ(utf8::truncateBytes(s, 2), "a");
  EXPECT_EQ(utf8::truncateBytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8::utf16Length(s), 5u);
  EXPECT_EQ(utf8::truncateUTF16(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8::sanitize("x\xC3"), "x\xEF\xBF\xBD");
  EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace km::base

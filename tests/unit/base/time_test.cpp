/*
 * Checks Time through its RFC 3339 text: parsing, printing, the zero value, arithmetic and zone
 * offsets. Most checks compare whole strings, so a lost offset or fraction digit shows.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace km::base {
namespace {

TEST(Time, ZeroIsYearOne) {
  Time t;
  EXPECT_TRUE(t.isZero());
  EXPECT_EQ(t.rfc3339(), "0001-01-01T00:00:00Z");
  auto p = Time::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isZero());
}

TEST(Time, RoundTrips) {
  // Each text is already in its shortest form, so printing must give it back exactly, with its own
  // offset and as many fraction digits.
  const char* cases[] = {
      "2024-03-01T08:15:30Z",   "2024-03-01T08:15:30.25+01:00", "2024-03-01T08:15:30.123456789-05:30",
      "1969-12-31T23:59:59.5Z", "9999-12-31T23:59:59Z",         "2024-02-29T00:00:00Z",
  };
  for (const char* c : cases) {
    auto t = Time::parseRFC3339(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(t->rfc3339(), c);
  }
}

TEST(Time, TrimsFractionsAndRejectsBadText) {
  auto t = Time::parseRFC3339("2024-03-01T08:15:30.500000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rfc3339(), "2024-03-01T08:15:30.5Z");
  for (const char* bad : {"2024-03-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-03-01T08:15:30",
                          "2024-03-01T08:15:30.Z", "2024-03-01T08:15:30Zjunk", "2024-03-01T25:00:00Z"})
    EXPECT_FALSE(Time::parseRFC3339(bad)) << bad;
}

TEST(Time, ArithmeticAndZones) {
  Time a = Time::fromCivil(2024, 3, 31, 1, 30, 0, 0, 3600, "CET");
  EXPECT_EQ(a.rfc3339(), "2024-03-31T01:30:00+01:00");
  EXPECT_EQ(a.utc().rfc3339(), "2024-03-31T00:30:00Z");
  // The extra nanosecond would be lost if the arithmetic were done in floating-point seconds.
  Time b = a.add(36 * kHour + 1);
  EXPECT_EQ(b.sub(a), 36 * kHour + 1);
  EXPECT_EQ(a.add(-kSecond / 2).rfc3339(), "2024-03-31T01:29:59.5+01:00");
  // 1 January 1970 was a Thursday, so Monday counts as 1.
  EXPECT_EQ(Time::unix(0).civil().weekday, 4);
}

}  // namespace
}  // namespace km::base

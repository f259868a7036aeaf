/*
 * Checks durationText against a table of nanosecond counts, from zero through fractions and
 * negatives to hours.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

namespace km::log {
namespace {

TEST(DurationText, StandardForms) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {350 * base::kMillisecond, "350ms"},
      {1500 * base::kMillisecond, "1.5s"},
      {62 * base::kSecond + 500 * base::kMillisecond, "1m2.5s"},
      {3723 * base::kSecond, "1h2m3s"},
      {-2 * base::kSecond, "-2s"},
      {3600 * base::kSecond, "1h0m0s"},
  };
  // Once a larger unit appears, smaller ones stay even when zero: 3600 seconds give 1h0m0s.
  for (auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d;
}

}  // namespace
}  // namespace km::log

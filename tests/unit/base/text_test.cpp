#include "base/text.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace km::base {
namespace {

TEST(DurationText, StandardForms) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {7, "7ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {350 * kMillisecond, "350ms"},
      {1'500'000, "1.5ms"},
      {1500 * kMillisecond, "1.5s"},
      {62 * kSecond + 500 * kMillisecond, "1m2.5s"},
      {3723 * kSecond, "1h2m3s"},
      {3607 * kSecond + 100 * kMillisecond, "1h0m7.1s"},
      {-2 * kSecond, "-2s"},
      {3600 * kSecond, "1h0m0s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d;
}

// 42,350 ms lies halfway between two steps and goes up to 42,400. INT64_MAX is 9,223,372,036.85 s,
// so the next whole second no longer fits in 64 bits and the value stays at the limit.
TEST(RoundDuration, HalvesAwayFromZeroAndSaturates) {
  const Duration ms100 = 100 * kMillisecond;
  EXPECT_EQ(roundDuration(42'349 * kMillisecond, ms100), 42'300 * kMillisecond);
  EXPECT_EQ(roundDuration(42'350 * kMillisecond, ms100), 42'400 * kMillisecond);
  EXPECT_EQ(roundDuration(-1'500 * kMillisecond, kSecond), -2 * kSecond);
  EXPECT_EQ(roundDuration(-1'499 * kMillisecond, kSecond), -kSecond);
  EXPECT_EQ(roundDuration(INT64_MAX, kSecond), INT64_MAX);
  EXPECT_EQ(roundDuration(INT64_MIN, kSecond), INT64_MIN);
}

TEST(Text, TrimLowerQuote) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\f "), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII space
  EXPECT_EQ(trimUnicodeSpace("\xC2\xA0 x \xE3\x80\x80"), "x");
  EXPECT_EQ(trimUnicodeSpace("x\xC2"), "x\xC2");  // a cut sequence stays
  EXPECT_EQ(asciiLower("VMware ÉSXi"), "vmware Ésxi");
  EXPECT_EQ(quoted("a\"b\\c\n\t\a\x01\x7f"), R"("a\"b\\c\n\t\a\x01\x7f")");
  EXPECT_EQ(quoted("\xff\xC2\x85\xE2\x80\xA8é"), R"("\xff\u0085\u2028é")");
}

// A name with a right-to-left override is isolated where it is shown and
// escaped where it is quoted, so it cannot reverse the text around it.
TEST(Text, BidiControlsAreIsolatedAndQuotedVisibly) {
  struct Case {
    std::string text, isolated, quoted;
  } cases[] = {
      {"web-prod-01", "web-prod-01", "\"web-prod-01\""},
      {"\u202Egnp.exe", "\u2068\u202Egnp.exe\u2069", "\"\\u202egnp.exe\""},
      {"a\u2066b\u2069", "\u2068a\u2066b\u2069\u2069", "\"a\\u2066b\\u2069\""},
      {"\u200Fx\u061C", "\u2068\u200Fx\u061C\u2069", "\"\\u200fx\\u061c\""},
      {"שלום", "שלום", "\"שלום\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isolateBidi(c.text), c.isolated) << c.text;
    EXPECT_EQ(base::quoted(c.text), c.quoted) << c.text;
  }
}

// "[" and "{", like "@" and "`", differ only in bit 0x20, so folding by that bit alone would
// wrongly call them equal.
TEST(Text, EqualFoldOnlyFoldsAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"GZip", "gzip", true}, {"", "", true},    {"gzip", "gzip ", false}, {"É", "é", false},
               {"[", "{", false},      {"@", "`", false}, {"Theme", "THEME", true}};
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace km::base

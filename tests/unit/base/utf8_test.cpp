/*
 * Checks that ellipsize counts code points, not bytes, and that the ellipsis takes one of the
 * places: "äöüßx" with a limit of 4 keeps three letters.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace km::base::utf8 {
namespace {

TEST(Utf8, EllipsizeKeepsShortTextsAndCutsByCodePoints) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},         {"abc", 3, "abc"},         {"abcd", 3, "ab\u2026"},
      {"äöüß", 4, "äöüß"}, {"äöüßx", 4, "äöü\u2026"}, {"ab", 1, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(ellipsize(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace km::base::utf8

#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace km::base {
namespace {

TEST(FlagSet, ValuesRestAndErrors) {
  FlagSet flags;
  bool on = false;
  std::string name;
  int level = 0;
  flags.boolFlag("on", on, "a switch");
  flags.stringFlag("name", name, "a text");
  // The function checks the value itself; its error text ends up behind the flag's name and the
  // quoted value, as the "7" below shows.
  flags.funcFlag("level", "a number", [&](std::string_view v) -> Status {
    if (v != "1" && v != "2") return fail("must be 1 or 2");
    level = v[0] - '0';
    return {};
  });
  // Parsing stops at "run", so the later "-on=false" is handed back unread and `on` stays true.
  auto rest = flags.parse({"-on", "--name", "x", "-level=2", "run", "-on=false"});
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(on);
  EXPECT_EQ(name, "x");
  EXPECT_EQ(level, 2);
  EXPECT_EQ(*rest, (std::vector<std::string>{"run", "-on=false"}));
  EXPECT_EQ(*flags.parse({"--", "-on"}), (std::vector<std::string>{"-on"}));

  auto bad = flags.parse({"-level", "7"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value \"7\" for flag -level: must be 1 or 2");
  EXPECT_TRUE(is(flags.parse({"-help"}).error(), errHelp));
  EXPECT_EQ(flags.defaults(),
            "  -level string\n    \ta number\n  -name string\n    \ta text\n  -on\n    \ta switch\n");
}

TEST(FlagSet, AValueNamedInBackquotesIsShownAsTheValue) {
  FlagSet flags;
  std::string keep, plain;
  flags.stringFlag("keep", keep, "keep at most `N` scans (default 100)");
  flags.stringFlag("plain", plain, "no `name");
  EXPECT_EQ(flags.defaults(),
            "  -keep N\n    \tkeep at most N scans (default 100)\n  -plain string\n    \tno `name\n");
}

TEST(FlagSet, ANameDefinedTwiceFailsTheParse) {
  FlagSet flags;
  bool a = false, b = false;
  flags.boolFlag("demo", a, "first");
  flags.boolFlag("demo", b, "second");
  // A duplicate definition is reported by parse, even when there are no arguments.
  auto rest = flags.parse({});
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "flag redefined: demo");
}

}  // namespace
}  // namespace km::base

// The tokens file: its lines read back as written, the lines skipped with
// their reason, and the lives a new token may be given.
#include "plus/accounts/tokens_file.hpp"

#include <gtest/gtest.h>

namespace km::plus::accounts {
namespace {

TEST(TokensFile, ReadsBackWhatItWritesAndSkipsWhatItCannotTrust) {
  TokenEntry a{"nightly",
               "alice",
               *base::Time::parseRFC3339("2027-01-04T15:07:13Z"),
               *base::Time::parseRFC3339("2027-04-04T15:07:13Z"),
               true,
               tokenHash("kmt_one")};
  TokenEntry b{"dash",       "bob", *base::Time::parseRFC3339("2027-01-04T15:07:13Z"),
               std::nullopt, false, tokenHash("kmt_two")};
  std::string text = formatTokens({a, b});
  auto back = parseTokens(text);
  ASSERT_EQ(back.tokens.size(), 2u) << text;
  EXPECT_TRUE(back.problems.empty());
  EXPECT_EQ(back.tokens[0].name, "nightly");
  EXPECT_EQ(back.tokens[0].expires, a.expires);
  EXPECT_TRUE(back.tokens[0].readOnly);
  EXPECT_FALSE(back.tokens[1].expires);
  EXPECT_FALSE(back.tokens[1].readOnly);

  std::string h = tokenHash("kmt_three");
  std::string bad =
      "only three fields\n"
      "x alice yesterday never read-write " +
      h +
      "\n"
      "x alice 2027-01-04T15:07:13Z soon read-write " +
      h +
      "\n"
      "x alice 2027-01-04T15:07:13Z never admin " +
      h +
      "\n"
      "x alice 2027-01-04T15:07:13Z never read-write kmt_the_token_itself\n"
      "x al:ice 2027-01-04T15:07:13Z never read-write " +
      h +
      "\n"
      "nightly carol 2027-01-04T15:07:13Z never read-write " +
      h +
      "\n"
      "again carol 2027-01-04T15:07:13Z never read-write " +
      a.hash + "\n";
  auto read = parseTokens(text + bad);
  EXPECT_EQ(read.tokens.size(), 2u);
  const char* why[] = {
      "not \"name account",    "RFC 3339",        "neither \"never\"",       "neither \"read-only\"",
      "64 hexadecimal digits", "printable ASCII", "nightly is listed again", "same token"};
  ASSERT_EQ(read.problems.size(), std::size(why));
  for (size_t i = 0; i < std::size(why); ++i)
    EXPECT_NE(read.problems[i].find(why[i]), std::string::npos) << read.problems[i];
  EXPECT_TRUE(read.problems[0].starts_with("line 5: ")) << read.problems[0];
}

TEST(TokensFile, TokenLives) {
  constexpr base::Duration day = 24 * base::kHour;
  struct Case {
    std::string text;
    base::Duration life;  // 0: refused
  } cases[] = {
      {"90d", 90 * day},
      {"12w", 84 * day},
      {"8h", 8 * base::kHour},
      {"3653d", 3653 * day},
      {"3654d", 0},
      {"0d", 0},
      {"-1d", 0},
      {"90", 0},
      {"d", 0},
      {"1.5d", 0},
      {"90 d", 0},
      {"90D", 0},
  };
  for (const auto& c : cases) {
    auto life = parseTokenLife(c.text);
    EXPECT_EQ(life ? *life : 0, c.life) << c.text;
  }
}

}  // namespace
}  // namespace km::plus::accounts

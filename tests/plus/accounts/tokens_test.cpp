// The service's API tokens on their own: accepted for their account while it
// exists, refused when expired, and their uses noted a minute at a time,
// counted by holder even when the uses file cannot be written.
#include "plus/accounts/tokens.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "plus/accounts/password.hpp"
#include "plus/accounts/users_file.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::accounts {
namespace {

using stores::testing::TempDir;

struct Fixture {
  TempDir dir;
  std::string token = newApiToken();
  std::vector<std::pair<std::string, int64_t>> told;
  std::shared_ptr<Tokens> tokens;
  base::Time t0 = *base::Time::parseRFC3339("2030-06-01T10:00:00Z");

  explicit Fixture(bool writableUses = true) {
    static const std::string hash = *hashPassword("correct horse battery");
    EXPECT_TRUE(writeUsers(dir / "users", {{"alice", hash}}));
    TokenEntry e{"nightly", "alice", t0, t0.add(base::kHour), false, tokenHash(token)};
    EXPECT_TRUE(writeTokens(dir / "tokens", {e}));
    if (!writableUses) std::filesystem::create_directory(dir / "tokens-used");
    auto accounts = Accounts::open(dir / "users", {});
    EXPECT_TRUE(accounts);
    auto opened = Tokens::open(dir / "tokens", *accounts, {}, [this](const TokenHolder& h, int64_t uses) {
      told.emplace_back(h.name + "/" + h.account, uses);
    });
    EXPECT_TRUE(opened) << opened.error().message();
    tokens = *opened;
  }
  bool accepted(base::Duration after) { return tokens->use(token, t0.add(after)).has_value(); }
};

TEST(ApiTokens, UsesAreNotedAMinuteAtATimeAndCountedByHolder) {
  Fixture f;
  ASSERT_TRUE(f.accepted(0));
  using Told = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(f.told, (Told{{"nightly/alice", 1}})) << "the first use is told at once";
  ASSERT_TRUE(f.accepted(10 * base::kSecond));
  ASSERT_TRUE(f.accepted(20 * base::kSecond));
  EXPECT_EQ(f.told.size(), 1u) << "then at most once a minute";
  ASSERT_TRUE(f.accepted(61 * base::kSecond));
  EXPECT_EQ(f.told.back(), (std::pair<std::string, int64_t>{"nightly/alice", 3}));
  auto uses = readTokenUses(f.dir / "tokens-used");
  EXPECT_EQ(uses[tokenHash(f.token)], f.t0.add(61 * base::kSecond));
  EXPECT_EQ(readTokenUses(f.dir / "tokens-used").size(), 1u);

  ASSERT_TRUE(f.accepted(62 * base::kSecond));
  f.tokens->flush();
  EXPECT_EQ(f.told.back(), (std::pair<std::string, int64_t>{"nightly/alice", 1})) << "the rest at the end";
  f.tokens->flush();
  EXPECT_EQ(f.told.size(), 3u) << "nothing new, nothing told";
  EXPECT_EQ(readTokenUses(f.dir / "tokens-used")[tokenHash(f.token)], f.t0.add(62 * base::kSecond));

  auto expired = f.tokens->use(f.token, f.t0.add(base::kHour));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), TokenRefusal::kExpired);
  auto other = f.tokens->use(newApiToken(), f.t0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TokenRefusal::kNotValid);
}

TEST(ApiTokens, UsesAreCountedWhenTheirFileCannotBeWritten) {
  Fixture f(false);
  for (int s = 0; s < 30; ++s) ASSERT_TRUE(f.accepted(s * base::kSecond));
  ASSERT_TRUE(f.accepted(90 * base::kSecond));
  using Told = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(f.told, (Told{{"nightly/alice", 1}, {"nightly/alice", 30}})) << "still a minute at a time";
}

}  // namespace
}  // namespace km::plus::accounts

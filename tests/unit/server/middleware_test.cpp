/*
 * Checks three parts of the request handling: whether a client accepts gzip, how the index page is
 * marked with the theme, and how tokens and the boot code behave. The redeem test is one sequence
 * on a single Auth, so each step depends on the state left by the ones before it. Times are passed
 * in by hand, which lets it cross the time limit without waiting.
 */
#include "server/middleware.hpp"

#include <gtest/gtest.h>

#include "server/auth.hpp"

namespace km::server {
namespace {

// One gzip entry with a usable weight is enough, in any letter case. A weight of zero or one that
// is not a number refuses, a missing weight accepts, and 0.001 is still above zero. In "gzip;q=0,
// gzip" the second entry accepts. Neither "*" nor "x-gzip" counts as gzip.
TEST(Gzip, AcceptEncodingRules) {
  struct Case {
    std::vector<std::string> lines;
    bool want;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.0"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip; Q = 0.5 "}, true},
      {{"deflate, gzip;q=0.5"}, true},
      {{"deflate", "br, gzip"}, true},
      {{"gzip;q=x"}, false},
      {{"gzip;q="}, false},
      {{"gzip;level=1"}, true},
      {{"*"}, false},
      {{"x-gzip"}, false},
      {{"gzip;q=0, gzip"}, true},
      {{"identity, br"}, false},
  };
  for (const auto& c : cases) {
    http::Fields f;
    // Each text becomes a header line of its own, so the case with "deflate" and "br, gzip" proves
    // that later lines are read too.
    for (auto& l : c.lines) f.insert("Accept-Encoding", l);
    auto r = http::Request::make("GET", "/", f);
    EXPECT_EQ(acceptsGzip(r), c.want) << (c.lines.empty() ? "(none)" : c.lines.back());
  }
}

TEST(Index, MarksTheRootElement) {
  // The second html tag inside the body must stay untouched: only the first one is marked.
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<body><html lang=\"en\"></body>";
  EXPECT_EQ(markIndex(page, "dark"),
            "<!doctype html>\n<html lang=\"en\" data-prefs=\"server\" data-theme=\"dark\">\n<body><html "
            "lang=\"en\"></body>");
  EXPECT_NE(markIndex(page, "light").find("data-prefs=\"server\" data-theme=\"light\">"), std::string::npos);
  // For "system" no data-theme is written, only the mark that the preferences come from the
  // server.
  EXPECT_NE(markIndex(page, "system").find("<html lang=\"en\" data-prefs=\"server\">"), std::string::npos);
  // Theme names are compared exactly, so "Dark" is handled like "system" and does not reach the
  // page.
  EXPECT_NE(markIndex(page, "Dark").find("<html lang=\"en\" data-prefs=\"server\">"), std::string::npos);
}

TEST(Auth, TokensAndComparison) {
  auto a = newToken(), b = newToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constantTimeEqual(a, a));
  EXPECT_FALSE(constantTimeEqual(a, b));
  // A prefix is not equal even though all of its 42 characters match.
  EXPECT_FALSE(constantTimeEqual(a, a.substr(0, 42)));
  EXPECT_FALSE(constantTimeEqual("", a));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(Auth, RedeemStateMachine) {
  base::Time t0 = base::Time::unix(1766000000);
  int late = 0;
  std::vector<std::string> rotations;
  Auth auth(
      "fixed-token", t0, [&](const std::string& t) { rotations.push_back(t); }, [&] { ++late; });
  EXPECT_TRUE(auth.valid("fixed-token"));
  std::string code = auth.bootCode();
  // A wrong code does not use up the right one, which is redeemed next.
  EXPECT_TRUE(base::is(auth.redeem("x", t0).error(), errBootWrong));
  auto ok = auth.redeem(code, t0.add(120 * base::kSecond));  // still valid at exactly 120 s
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fixed-token");
  // The code works once. When it is presented again, the token handed out before has been
  // replaced, and the callback has received the new one.
  EXPECT_TRUE(base::is(auth.redeem(code, t0).error(), errBootUsed));
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_FALSE(auth.valid("fixed-token"));
  EXPECT_TRUE(auth.valid(rotations[0]));
  // A further attempt with the used code does not rotate the token again.
  EXPECT_TRUE(base::is(auth.redeem(code, t0).error(), errBootUsed));
  EXPECT_EQ(rotations.size(), 1u);
  // Used and then late: expired, with no late callback (it was redeemed).
  EXPECT_TRUE(base::is(auth.redeem(code, t0.add(121 * base::kSecond)).error(), errBootExpired));
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace km::server

// The launch link: one redemption, the rotation on a second, expiry.
#include <atomic>

#include "harness.hpp"

namespace km::apitest {
namespace {

// The three refusals share status 401, so the tests tell them apart by these exact texts.
const char* kWrong = "this link is not valid: open Kestrelmark with the link printed in its terminal window";
const char* kExpired = "this link has expired: open Kestrelmark with the link printed in its terminal window";
const char* kUsed =
    "this link was already used, possibly by someone else; access has been reset: use the new link printed "
    "in "
    "Kestrelmark's terminal window";

// A clock the test can move, plus a record of the server's callbacks. The lambdas capture this, so
// a Clocked has to be declared before its Harness and thereby outlive it.
struct Clocked {
  std::atomic<int64_t> offset{0};
  // Read once, so the server's time stands still until a test changes offset. The tests don't have
  // to wait for real minutes to pass.
  base::Time start = base::Time::now();
  // Guards rotated inside the callback, which concurrent requests may reach from different
  // threads.
  std::mutex mu;
  std::vector<std::string> rotated;
  std::atomic<int> late{0};
  void apply(server::Config& c) {
    c.clock = [this] { return start.add(offset.load()); };
    c.onRotate = [this](const std::string& t) {
      std::lock_guard lk(mu);
      rotated.push_back(t);
    };
    c.onLate = [this] { ++late; };
  }
};

// Sends the body exactly as given, so tests can also post text that isn't JSON.
Response redeem(Harness& h, const std::string& body) {
  return h.call("POST", "/api/session", {}, body, true);
}

TEST(LaunchLink, TokenAndCodeForm) {
  Harness a, b;
  for (const std::string& s : {a.token, a.srv->bootCode(), b.token}) {
    EXPECT_EQ(s.size(), 43u);
    // Finding no other character means the values fit into a link without escaping.
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a.token, a.srv->bootCode());
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.srv->bootCode(), b.srv->bootCode());
}

TEST(LaunchLink, SecondUseRotatesOnce) {
  Clocked clk;
  Harness h([&](server::Config& c) { clk.apply(c); });
  // Built once and sent three times, so the second and third calls reuse a spent code.
  std::string body = "{\"boot\":\"" + h.srv->bootCode() + "\"}";
  auto first = redeem(h, body);
  ASSERT_EQ(first.status, 200);
  // The first redemption hands out the token the server already had; it doesn't create one.
  EXPECT_EQ(first.body, "{\"token\":\"" + h.token + "\"}\n");
  EXPECT_EQ(h.get("/api/state").status, 200);

  auto second = redeem(h, body);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(errorText(second), kUsed);
  EXPECT_EQ(h.get("/api/state").status, 401);  // the old token stopped working at once
  ASSERT_EQ(clk.rotated.size(), 1u);
  std::string fresh = clk.rotated[0];
  // The callback must receive the same token the server now accepts, since that is the one the
  // user is shown.
  EXPECT_EQ(fresh, h.srv->token());
  EXPECT_NE(fresh, h.token);
  EXPECT_TRUE(
      h.capture->hasMessage("the launch link was redeemed twice; the session token was rotated. If you did "
                            "not open Kestrelmark twice, "
                            "another user on this machine may have tried to take over the session"));

  // A third use gets the same refusal but leaves the new token alone. Otherwise anyone still
  // holding the old link could end the session again and again.
  auto third = redeem(h, body);
  EXPECT_EQ(third.status, 401);
  EXPECT_EQ(errorText(third), kUsed);
  EXPECT_EQ(clk.rotated.size(), 1u);
  EXPECT_EQ(h.srv->token(), fresh);
  // The harness still held the old token, which is why the state request above got 401. With the
  // new one it must work again.
  h.token = fresh;
  EXPECT_EQ(h.get("/api/state").status, 200);
}

TEST(LaunchLink, ExpiresAfterTwoMinutes) {
  Clocked clk;
  Harness h([&](server::Config& c) { clk.apply(c); });
  std::string body = "{\"boot\":\"" + h.srv->bootCode() + "\"}";
  // One second past the two minutes, set after the server started so that the code ages by 121
  // seconds.
  clk.offset = 121 * base::kSecond;
  for (int i = 0; i < 2; ++i) {
    auto r = redeem(h, body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errorText(r), kExpired);
  }
  EXPECT_EQ(clk.late.load(), 1);  // on the first late attempt only
  // An expired code isn't treated as a second use, so the session token stays valid.
  EXPECT_TRUE(clk.rotated.empty());
  EXPECT_EQ(h.srv->token(), h.token);
}

// These bodies are all valid JSON, so they count as wrong codes with 401, not as bad requests. The
// last one sends the session token, which must not pass for a boot code.
TEST(LaunchLink, WrongCodesNeverRotate) {
  Clocked clk;
  Harness h([&](server::Config& c) { clk.apply(c); });
  for (const std::string& body :
       {std::string("{\"boot\":\"nope\"}"), std::string("{\"boot\":\"\"}"), std::string("{}"),
        std::string("{\"other\":1}"), std::string("null"), "{\"boot\":\"" + h.token + "\"}"}) {
    auto r = redeem(h, body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(errorText(r), kWrong);
  }
  EXPECT_TRUE(clk.rotated.empty());
  // The code still works afterwards, with member names in any case.
  EXPECT_EQ(redeem(h, "{\"BOOT\":\"" + h.srv->bootCode() + "\"}").status, 200);
}

// A wrong type, a non-object, an empty body, cut-off JSON and plain text must all give 400, apart
// from the 401 for a wrong code.
TEST(LaunchLink, BadBodies) {
  Harness h;
  for (const char* body : {"{\"boot\":5}", "[1]", "", "{\"boot\":", "plain"}) {
    auto r = redeem(h, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorText(r), "invalid JSON body");
  }
  // The 1100 letters and 11 characters around them make a body of 1111 bytes, refused for its size
  // although it is well-formed.
  auto big = redeem(h, "{\"boot\":\"" + std::string(1100, 'a') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(errorText(big), "request body too large");
  // GET on the route is not the route.
  EXPECT_EQ(h.call("GET", "/api/session", {}, std::nullopt, true).status, 401);
}

TEST(LaunchLink, SimultaneousRedemptionsGiveOneToken) {
  Clocked clk;
  Harness h([&](server::Config& c) { clk.apply(c); });
  std::string body = "{\"boot\":\"" + h.srv->bootCode() + "\"}";
  // Counted from four threads, hence atomic; the totals are read only after all of them have
  // joined.
  std::atomic<int> ok{0}, used{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto r = redeem(h, body);
      if (r.status == 200) ++ok;
      if (r.status == 401 && errorText(r) == kUsed) ++used;
    });
  for (auto& t : ts) t.join();
  // One request wins and the other three count as reuse, yet only one of those may rotate the
  // token.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(used.load(), 3);
  EXPECT_EQ(clk.rotated.size(), 1u);
}

TEST(LaunchLink, AuthInfoNeedsNoToken) {
  Harness h;
  auto r = h.call("GET", "/api/auth", {}, std::nullopt, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"edition\":\"Base\",\"mode\":\"link\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace km::apitest

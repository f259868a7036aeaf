// Connection slots cannot be hoarded: a local program without the token that
// opens a thousand connections of any kind never keeps the token holder from
// being answered, and every hoarding connection is closed in the end.
#include <fmt/format.h>

#include <memory>

#include "harness.hpp"
#include "support/proc.hpp"

namespace km::apitest {
namespace {

using Clock = std::chrono::steady_clock;

enum class Hoard { kIdleKeepAlive, kUnreadBody, kSlowHeaders, kSlowSignIn };

std::string hoardingRequest(Hoard kind, const std::string& host) {
  switch (kind) {
    case Hoard::kIdleKeepAlive:  // a whole request, then silence
      return "GET /app.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    case Hoard::kUnreadBody:  // a body declared and never sent
      return "POST /api/state HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n";
    case Hoard::kSlowHeaders:  // headers that never end
      return "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    case Hoard::kSlowSignIn:  // a sign-in whose body is awaited by its handler
      return "POST /api/session HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  }
  return {};
}

TEST(Hoarding, TheTokenHolderIsAnsweredWithinASecondThroughout) {
  server::http::Limits limits;
  limits.readHeader = std::chrono::seconds(3);  // so that the last slow headers end soon
  Harness h({}, limits);
  auto state =
      "GET /api/state HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " + h.token + "\r\n\r\n";
  // The browser's connection, open before the hoarding starts.
  Conn browser(h.port);
  browser.send(state);
  ASSERT_EQ(browser.read().status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t threads = testsupport::threadCount(), files = testsupport::openFiles();

  std::chrono::milliseconds slowest{0};
  auto askWithToken = [&](Conn& c, const char* what) {
    timeval limit{5, 0};  // a server that lets the hoarders win fails here rather than hangs
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto t0 = Clock::now();
    c.send(state);
    auto r = c.read();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    slowest = std::max(slowest, took);
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_LT(took, std::chrono::seconds(1)) << what;
  };

  std::vector<std::unique_ptr<Conn>> hoarders;
  const Hoard kinds[] = {Hoard::kIdleKeepAlive, Hoard::kUnreadBody, Hoard::kSlowHeaders, Hoard::kSlowSignIn};
  // A thousand of each kind, then a thousand of all kinds mixed.
  for (int phase = 0; phase < 5; ++phase) {
    SCOPED_TRACE(fmt::format("phase {}", phase));
    for (int i = 0; i < 1000; ++i) {
      Hoard kind = phase < 4 ? kinds[phase] : kinds[i % 4];
      hoarders.push_back(std::make_unique<Conn>(h.port));
      hoarders.back()->send(hoardingRequest(kind, h.host()));
      if (i % 50 == 49) {
        Conn fresh(h.port);
        askWithToken(fresh, "a new connection");
        askWithToken(browser, "the browser's connection");
      }
    }
  }
  RecordProperty("slowest_ms", static_cast<int>(slowest.count()));

  // Every hoarder is closed: made room for, or at the end of its short limit.
  size_t open = 0;
  for (auto& c : hoarders)
    if (!closedWithin(*c, 12000)) ++open;
  EXPECT_EQ(open, 0u);
  askWithToken(browser, "after the hoarding");
  hoarders.clear();
  EXPECT_TRUE(eventually(
      10000, [&] { return testsupport::threadCount() <= threads && testsupport::openFiles() <= files; }))
      << "threads " << testsupport::threadCount() << " (idle " << threads << "), files "
      << testsupport::openFiles() << " (idle " << files << ")";
}

}  // namespace
}  // namespace km::apitest

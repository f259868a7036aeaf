// The HTTP plumbing on its own: framing, streaming both ways, time limits and
// the graceful stop.
#include <fmt/format.h>
#include <poll.h>

#include <memory>

#include "harness.hpp"

namespace km::apitest {
namespace {

using server::http::HttpServer;
using server::http::Limits;
using server::http::Request;
using server::http::ResponseWriter;

struct Plain {
  server::http::Listener listener;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  uint16_t port = 0;
  explicit Plain(server::http::Handler h, Limits limits = {}) {
    listener = std::move(*server::http::Listener::listen("127.0.0.1", 0));
    port = listener.port();
    http = std::make_unique<HttpServer>(std::move(h), limits, log::Logger());
    serving = std::thread(
        [this] { EXPECT_TRUE(base::is(http->serve(listener).error(), server::http::errServerClosed)); });
  }
  ~Plain() {
    // At the deadline the open requests are cut off; teardown goes on either way.
    (void)http->shutdown(base::Context::background().withTimeout(std::chrono::seconds(5)));
    serving.join();
  }
};

TEST(Http, SmallAnswersHaveALengthLargeOnesAreChunked) {
  Plain s([](ResponseWriter& w, Request& r) {
    size_t n = std::stoul(r.query("n"));
    std::string piece(1000, 'x');
    // A failed write shows in what the test's client reads.
    for (size_t i = 0; i < n; ++i) (void)w.write(piece);
  });
  Conn c(s.port);
  c.send("GET /?n=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto small = c.read();
  EXPECT_EQ(small.header("Content-Length"), "3000");
  EXPECT_EQ(small.body.size(), 3000u);
  c.send("GET /?n=1000 HTTP/1.1\r\nHost: x\r\n\r\n");  // same connection
  auto large = c.read();
  EXPECT_EQ(large.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(large.has("Content-Length"));
  EXPECT_EQ(large.body, std::string(1000000, 'x'));
}

TEST(Http, BodiesStreamIn) {
  std::atomic<size_t> total{0};
  Plain s([&](ResponseWriter& w, Request& r) {
    char buf[8192];
    size_t n = 0;
    for (;;) {
      auto got = r.read(buf, sizeof buf);
      ASSERT_TRUE(got);
      if (*got == 0) break;
      n += *got;
    }
    total = n;
    w.writeHeader(204);
  });
  std::string chunk(100000, 'a');
  std::string req =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  Conn c(s.port);
  c.send(req);
  // The interim answer comes once the handler starts reading.
  char buf[64] = {};
  ssize_t n = recv(c.fd(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  for (int i = 0; i < 50; ++i) c.send(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n");
  c.send("0\r\n\r\n");
  EXPECT_EQ(c.read().status, 204);
  EXPECT_EQ(total.load(), 5000000u);
}

TEST(Http, HeaderBlockLimit) {
  Plain s([](ResponseWriter& w, Request&) { w.writeHeader(200); });
  Conn c(s.port);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 431);
  Conn ok(s.port);
  ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n");
  EXPECT_EQ(ok.read().status, 200);
}

TEST(Http, TimeLimits) {
  Limits l;
  l.readHeader = std::chrono::milliseconds(200);
  l.idle = std::chrono::milliseconds(1500);
  l.idleBeforeToken = std::chrono::milliseconds(300);
  l.readRequest = std::chrono::milliseconds(400);
  Plain s(
      [](ResponseWriter& w, Request& r) {
        if (r.hasQuery("holder")) r.markTokenHolder();
        char buf[100];
        for (;;) {
          auto got = r.read(buf, sizeof buf);
          if (!got) return w.writeHeader(base::is(got.error(), server::http::errReadTimeout) ? 408 : 400);
          if (*got == 0) return w.writeHeader(200);
        }
      },
      l);
  {
    Conn slow(s.port);  // headers that never end
    slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(closedWithin(slow, 2000));
  }
  {
    Conn idle(s.port);  // a keep-alive connection left idle, without the token
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read().status, 200);
    EXPECT_FALSE(closedWithin(idle, 100));
    EXPECT_TRUE(closedWithin(idle, 1000));
  }
  {
    Conn idle(s.port);  // and with it: the longer keep-alive time
    idle.send("GET /?holder HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read().status, 200);
    EXPECT_FALSE(closedWithin(idle, 800));
    EXPECT_TRUE(closedWithin(idle, 3000));
  }
  {
    Conn body(s.port);  // a body that stops arriving
    body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
    auto r = body.read();
    EXPECT_EQ(r.status, 408);  // the whole request must arrive within its limit
  }
}

TEST(Http, GracefulShutdownLetsRequestsFinish) {
  std::atomic<bool> inHandler{false};
  auto listener = std::move(*server::http::Listener::listen("127.0.0.1", 0));
  uint16_t port = listener.port();
  HttpServer http(
      [&](ResponseWriter& w, Request&) {
        inHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A failed write shows in what the test's client reads.
        (void)w.write("done");
      },
      Limits{}, log::Logger());
  // serve ends with errServerClosed when the test shuts the server down.
  std::thread serving([&] { (void)http.serve(listener); });
  Conn idle(port);  // connected, nothing sent
  Conn busy(port);
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto st = http.shutdown(base::Context::background().withTimeout(std::chrono::seconds(5)));
  EXPECT_TRUE(st);
  auto r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_TRUE(closedWithin(idle, 1000));
  serving.join();
  // No longer listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

TEST(Http, ShutdownDeadlineCutsRequestsOff) {
  auto listener = std::move(*server::http::Listener::listen("127.0.0.1", 0));
  uint16_t port = listener.port();
  std::atomic<bool> started{false}, cancelled{false};
  HttpServer http(
      [&](ResponseWriter&, Request& r) {
        started = true;
        cancelled = r.ctx().waitFor(std::chrono::seconds(10));
      },
      Limits{}, log::Logger());
  // serve ends with errServerClosed when the test shuts the server down.
  std::thread serving([&] { (void)http.serve(listener); });
  Conn c(port);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto st = http.shutdown(base::Context::background().withTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::errDeadlineExceeded));
  http.close();
  EXPECT_TRUE(cancelled.load());
  serving.join();
}

TEST(Http, MalformedRequests) {
  Plain s([](ResponseWriter& w, Request&) { w.writeHeader(200); });
  Conn c(s.port);
  c.send("NOT HTTP\r\n\r\n");
  EXPECT_EQ(c.read().status, 400);
}

}  // namespace
}  // namespace km::apitest

namespace km::apitest {
namespace {

TEST(Http, UnreadBodies) {
  Plain s([](ResponseWriter& w, Request&) { w.writeHeader(204); });  // never reads the body
  Conn c(s.port);
  std::string small(1000, 'a');
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + small);
  auto first = c.read();
  EXPECT_EQ(first.status, 204);
  EXPECT_NE(first.header("Connection"), "close");  // a small rest is read and dropped
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().status, 204);

  Conn big(s.port);
  big.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + small);
  auto r = big.read();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Connection"), "close");  // a large rest is not worth reading
  EXPECT_TRUE(closedWithin(big, 2000));

  Conn held(s.port);  // a small body declared and held back is not waited for
  held.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(held.read().status, 204);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(held, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(Http, SlotsAtTheCap) {
  Limits l;
  l.maxConnections = 3;
  l.tokenHolderSlots = 1;
  Plain s(
      [](ResponseWriter& w, Request& r) {
        if (r.hasQuery("holder")) r.markTokenHolder();
        w.writeHeader(204);
      },
      l);
  auto open = [&](std::string_view target) {
    auto c = std::make_unique<Conn>(s.port);
    c->send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target));
    EXPECT_EQ(c->read().status, 204);
    return c;
  };
  auto holder = open("/?holder");
  auto a = open("/"), b = open("/");
  // Two connections without the token fill their share: a third makes room
  // by closing the oldest idle one of them, never the token holder's.
  auto c = open("/");
  EXPECT_TRUE(closedWithin(*a, 2000));
  EXPECT_FALSE(closedWithin(*b, 100));
  auto d = open("/");
  EXPECT_TRUE(closedWithin(*b, 2000));
  EXPECT_FALSE(closedWithin(*holder, 100));
  holder->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(holder->read().status, 204);
  // A slot of the token holders' share is not taken by connections without it:
  // with every slot full, the idle token holder makes room for a newcomer
  // only once no connection without the token is left to close.
  auto holder2 = open("/?holder");  // takes c's place (c closed), then holds the share
  EXPECT_TRUE(closedWithin(*c, 2000));
  EXPECT_FALSE(closedWithin(*holder, 100));
  EXPECT_FALSE(closedWithin(*d, 100));
}

}  // namespace
}  // namespace km::apitest

#pragma once
// A real server on 127.0.0.1 (port chosen by the system) and a small HTTP
// client that speaks to it over a socket, so that every test sees the bytes
// a browser would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "server/http.hpp"
#include "server/server.hpp"
#include "support/gunzip.hpp"

namespace km::apitest {

using server::http::Fields;

struct Response {
  int status = 0;
  Fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const {
    return headers.find(boost::beast::string_view(name.data(), name.size())) != headers.end();
  }
  boost::json::value json() const { return boost::json::parse(body); }
};

using km::test_support::gunzip;

// Reads one response from `pending` and then from `recv` (which returns what
// recv(2) would); bytes after the response stay in `pending` for the next.
inline Response readResponse(std::string& pending, const std::function<ssize_t(char*, size_t)>& recv,
                             bool head = false) {
  boost::beast::http::response_parser<boost::beast::http::string_body> p;
  p.body_limit(boost::none);
  // An answer to HEAD may declare a Content-Length with no body behind it; without skip the parser
  // would wait for bytes that never come.
  p.skip(head);
  Response r;
  boost::beast::error_code ec;
  for (;;) {
    if (!pending.empty()) {
      size_t used = p.put(boost::asio::buffer(pending), ec);
      if (ec == boost::beast::http::error::need_more) ec = {};
      if (ec) {
        ADD_FAILURE() << "bad response: " << ec.message();
        return r;
      }
      pending.erase(0, used);
      if (p.is_done()) break;
      // put() may stop early, for instance after the header, so the rest of the buffer is offered
      // again before recv can block. Only when nothing was used are more bytes needed.
      if (used > 0) continue;
    }
    char buf[65536];
    ssize_t n = recv(buf, sizeof buf);
    if (n <= 0) {
      // Before a status line, the end is no answer at all (the parser
      // would take it for a finished, empty message).
      if (!p.is_header_done()) return r;
      // A body with neither a length nor chunked coding ends with the connection, so the end can
      // complete the message here. For a body cut short put_eof() sets an error.
      p.put_eof(ec);
      if (ec || !p.is_done()) {
        ADD_FAILURE() << "connection closed mid-answer";
        return r;
      }
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
  auto msg = p.release();
  r.status = static_cast<int>(msg.result_int());
  r.headers = Fields(msg.base());
  r.body = std::move(msg.body());
  return r;
}

// An open client connection.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view data) {
    // One call may take only part of the data. An error ends the loop quietly: a server may refuse
    // an upload and close before all of it is sent, and the test can still try to read the answer.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads one response; for HEAD requests pass head = true.
  Response read(bool head = false) {
    return readResponse(
        pending_, [this](char* buf, size_t n) { return ::recv(fd_, buf, n, 0); }, head);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// True when the server closed the connection within `ms` (the answers before
// the end read or not).
inline bool closedWithin(int fd, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Recomputed from one fixed deadline, so a server that keeps sending cannot stretch the wait
    // past ms.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char b[4096];
    // Received bytes are dropped, so answers a test needs must be read first. MSG_DONTWAIT keeps
    // recv from blocking if poll woke up for nothing; EAGAIN then goes round again.
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN) return false;
  }
}
inline bool closedWithin(Conn& c, int ms) { return closedWithin(c.fd(), ms); }

// Waits for `pred` for up to `ms`.
template <class Pred>
bool eventually(int ms, Pred&& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A log handler that keeps every record.
class Capture final : public log::Handler {
 public:
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
  }
  std::vector<log::Record> all() {
    std::lock_guard lk(mu);
    return records;
  }
  bool hasMessage(std::string_view m) {
    // all() takes mu itself and returns a copy, so mu must not be held here: one thread cannot
    // lock a std::mutex twice.
    for (auto& r : all())
      if (r.message == m) return true;
    return false;
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

struct Harness {
  server::http::Listener listener;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<server::http::HttpServer> http;
  std::thread serving;
  uint16_t port = 0;
  std::string token;

  explicit Harness(const std::function<void(server::Config&)>& tweak = {}, server::http::Limits limits = {}) {
    auto l = server::http::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    // Port 0 was asked for, so the real number is known only now, and it goes into cfg before the
    // Server is built.
    port = listener.port();
    server::Config cfg;
    cfg.port = port;
    cfg.files = server::embeddedFiles();
    cfg.logger = log::Logger(capture);
    cfg.edition = edition::Edition{"Base", nullptr};
    if (tweak) tweak(cfg);
    srv = std::make_unique<server::Server>(std::move(cfg));
    token = srv->token();
    http = std::make_unique<server::http::HttpServer>(srv->handler(), limits, log::Logger(capture));
    // serve ends with errServerClosed when the test shuts the server down.
    serving = std::thread([this] { (void)http->serve(listener); });
  }
  ~Harness() {
    // At the deadline the open requests are cut off; teardown goes on either way.
    (void)http->shutdown(base::Context::background().withTimeout(std::chrono::seconds(5)));
    // The thread uses http and listener, so it must end before they go; shutdown() comes first to
    // make serve() return. http is dropped before srv, which supplied its handler.
    serving.join();
    http.reset();
    srv.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request on a fresh connection. Headers are "Name: value" lines; the
  // Host and (unless noAuth) the token are added when not given.
  Response call(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
                std::optional<std::string> body = std::nullopt, bool noAuth = false) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    // A name counts as given only with a colon right after it, in any letter case: "host: x"
    // matches Host, "Hostname: x" does not.
    auto given = [&](std::string_view name) {
      for (auto& h : headers)
        if (h.size() > name.size() && strncasecmp(h.c_str(), name.data(), name.size()) == 0 &&
            h[name.size()] == ':')
          return true;
      return false;
    };
    if (!given("Host")) req += "Host: " + host() + "\r\n";
    if (!noAuth && !given("Authorization")) req += "Authorization: Bearer " + token + "\r\n";
    if (body && !given("Content-Type")) req += "Content-Type: application/json\r\n";
    // An empty body still gets Content-Length: 0, no body gets none. A caller may declare a false
    // length, or pass Transfer-Encoding with a body it has already chunked.
    if (body && !given("Content-Length") && !given("Transfer-Encoding"))
      req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    for (auto& h : headers) req += h + "\r\n";
    req += "Connection: close\r\n\r\n";
    if (body) req += *body;
    Conn c(port);
    c.send(req);
    return c.read(method == "HEAD");
  }
  Response get(std::string_view target, std::vector<std::string> headers = {}) {
    return call("GET", target, std::move(headers));
  }
  Response post(std::string_view target, std::optional<std::string> body = std::nullopt,
                std::vector<std::string> headers = {}) {
    return call("POST", target, std::move(headers), std::move(body));
  }
};

inline std::string errorText(const Response& r) {
  auto v = r.json();
  return std::string(v.as_object().at("error").as_string());
}

}  // namespace km::apitest

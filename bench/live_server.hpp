#pragma once
// The real server on a loopback port and a small client for it, shared by
// the benchmarks that time whole requests: status, time to the first byte
// and to the end, and the body's size (inflated too when it is gzipped). The
// client keeps its connection between requests unless asked to close it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bench/measure.hpp"
#include "log/logger.hpp"
#include "server/http.hpp"
#include "server/server.hpp"

namespace km::bench {

// The clock of the benchmark server: every age is measured from here.
inline const base::Time kBenchNow = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);

struct Answer {
  int status = 0;
  double firstByte = 0, total = 0;  // seconds from the start of the request
  uint64_t body = 0;                // body bytes as sent (after chunked framing is removed)
  uint64_t inflated = 0;            // for a gzip body: its decompressed size
  bool gzip = false;
  std::string head;
  std::string text;  // the body itself, when asked for
};

// Removes chunked framing and counts what is left; optionally inflates it and
// keeps it. Knows where a length-delimited or chunked body ends.
class BodyCounter {
 public:
  BodyCounter(bool chunked, bool gz, std::optional<uint64_t> length, bool keep)
      : chunked_(chunked), gz_(gz), keep_(keep), length_(length) {
    if (gz_) inflateInit2(&zs_, 15 + 16);
  }
  ~BodyCounter() {
    if (gz_) inflateEnd(&zs_);
  }
  BodyCounter(const BodyCounter&) = delete;
  BodyCounter& operator=(const BodyCounter&) = delete;

  // Takes bytes of the answer; returns how many belonged to it.
  size_t put(const char* p, size_t n) {
    if (!chunked_) {
      size_t take = length_ ? std::min<uint64_t>(n, *length_ - body) : n;
      data(p, take);
      return take;
    }
    size_t used = 0;
    while (used < n && state_ != Done) {
      char c = p[used];
      if (state_ == Size) {
        ++used;
        if (c == '\n') {
          left_ = std::strtoull(line_.c_str(), nullptr, 16);
          line_.clear();
          state_ = left_ == 0 ? Trailer : Data;
        } else {
          line_.push_back(c);
        }
      } else if (state_ == Data) {
        size_t take = std::min<uint64_t>(left_, n - used);
        data(p + used, take);
        used += take, left_ -= take;
        if (left_ == 0) state_ = Crlf, skip_ = 2;
      } else if (state_ == Crlf) {
        size_t take = std::min<size_t>(skip_, n - used);
        used += take, skip_ -= take;
        if (skip_ == 0) state_ = Size;
      } else {  // Trailer: lines up to an empty one
        ++used;
        if (c == '\n') {
          if (line_.empty() || line_ == "\r") state_ = Done;
          line_.clear();
        } else {
          line_.push_back(c);
        }
      }
    }
    return used;
  }
  // The whole body has arrived (false for a body that ends with the connection).
  bool done() const { return chunked_ ? state_ == Done : length_ && body == *length_; }

  uint64_t body = 0, inflated = 0;
  std::string text;

 private:
  void data(const char* p, size_t n) {
    body += n;
    if (!gz_) {
      if (keep_) text.append(p, n);
      return;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs_.avail_in = static_cast<uInt>(n);
    char buf[65536];
    while (zs_.avail_in > 0) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      inflated += sizeof buf - zs_.avail_out;
      if (keep_) text.append(buf, sizeof buf - zs_.avail_out);
      if (rc != Z_OK) break;
    }
  }
  enum State { Size, Data, Crlf, Trailer, Done };
  bool chunked_, gz_, keep_;
  std::optional<uint64_t> length_;
  State state_ = Size;
  std::string line_;
  uint64_t left_ = 0;
  size_t skip_ = 0;
  z_stream zs_{};
};

// The value of a header in a response head ("" when absent), names compared
// without regard to case.
inline std::string headerValue(std::string_view head, std::string_view name) {
  std::string h(head), want = fmt::format("\r\n{}:", name);
  std::string low = km::base::asciiLower(h);
  want = km::base::asciiLower(want);
  auto at = low.find(want);
  if (at == std::string::npos) return {};
  at += want.size();
  auto end = h.find("\r\n", at);
  std::string v = h.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

inline bool hasHeader(std::string_view head, std::string_view name, std::string_view value) {
  return km::base::equalFold(headerValue(head, name), value);
}

class LoopbackClient {
 public:
  LoopbackClient(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~LoopbackClient() { disconnect(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // One request; `bodyFile` is sent as the body in 64 KiB pieces. With
  // `close` the connection ends with the answer; `keep` keeps the body text.
  Answer request(std::string_view method, std::string_view target, bool gz, const std::string& bodyFile = {},
                 bool close = false, bool keep = false) {
    Answer a;
    auto t0 = std::chrono::steady_clock::now();
    if (fd_ < 0 && !connect()) return a;
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n",
                                  method, target, port_, token_);
    if (gz) req += "Accept-Encoding: gzip\r\n";
    FILE* f = nullptr;
    if (!bodyFile.empty()) {
      f = std::fopen(bodyFile.c_str(), "rb");
      req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                         std::filesystem::file_size(bodyFile));
    } else if (method == "POST") {
      req += "Content-Length: 0\r\n";
    }
    if (close) req += "Connection: close\r\n";
    req += "\r\n";
    bool sent = sendAll(req);
    if (f) {
      std::vector<char> buf(64 * 1024);
      size_t n;
      while (sent && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sent = sendAll({buf.data(), n});
      std::fclose(f);
    }
    std::unique_ptr<BodyCounter> body;
    bool head = method == "HEAD";
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        disconnect();
        break;
      }
      if (a.firstByte == 0) a.firstByte = seconds(t0);
      const char* p = buf.data();
      size_t len = static_cast<size_t>(n);
      if (!body) {
        size_t before = a.head.size();
        a.head.append(p, len);
        size_t end = a.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t used = end + 4 - before;
        a.head.resize(end + 2);
        a.status = std::atoi(a.head.c_str() + 9);
        a.gzip = hasHeader(a.head, "Content-Encoding", "gzip");
        std::optional<uint64_t> length;
        if (auto v = headerValue(a.head, "Content-Length"); !v.empty())
          length = std::strtoull(v.c_str(), nullptr, 10);
        if (head || a.status == 204 || a.status == 304) length = 0;
        body = std::make_unique<BodyCounter>(hasHeader(a.head, "Transfer-Encoding", "chunked"), a.gzip,
                                             length, keep);
        p += used, len -= used;
      }
      body->put(p, len);
      if (body->done()) {
        if (close || hasHeader(a.head, "Connection", "close")) disconnect();
        break;
      }
    }
    a.total = seconds(t0);
    if (body) a.body = body->body, a.inflated = body->inflated, a.text = std::move(body->text);
    return a;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      disconnect();
      return false;
    }
    return true;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool sendAll(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  uint16_t port_;
  std::string token_;
  int fd_ = -1;
};

// One request on a connection of its own.
inline Answer call(uint16_t port, const std::string& token, std::string_view method, std::string_view target,
                   bool gz, const std::string& bodyFile = {}) {
  return LoopbackClient(port, token).request(method, target, gz, bodyFile, true);
}

// The real server on 127.0.0.1, port chosen by the system.
struct LiveServer {
  server::http::Listener listener;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<server::http::HttpServer> http;
  std::thread serving;
  uint16_t port = 0;
  std::string token;

  LiveServer() {
    auto l = server::http::Listener::listen("127.0.0.1", 0);
    if (!l) {
      fmt::print(stderr, "listen: {}\n", l.error().message());
      std::exit(1);
    }
    listener = std::move(*l);
    port = listener.port();
    server::Config cfg;
    cfg.port = port;
    cfg.files = server::embeddedFiles();
    cfg.clock = [] { return kBenchNow; };
    srv = std::make_unique<server::Server>(std::move(cfg));
    token = srv->token();
    http = std::make_unique<server::http::HttpServer>(srv->handler(), server::http::Limits{}, log::Logger());
    // serve ends with errServerClosed when the test shuts the server down.
    serving = std::thread([this] { (void)http->serve(listener); });
  }
  ~LiveServer() {
    // At the deadline the open requests are cut off; teardown goes on either way.
    (void)http->shutdown(base::Context::background().withTimeout(std::chrono::seconds(30)));
    serving.join();
    http.reset();
    srv.reset();
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
};

}  // namespace km::bench

#pragma once
// The real server on a loopback port and a small client for it, shared by
// the benchmarks that time whole requests: status, time to the first byte
// and to the end, and the body's size (inflated too when it is gzipped).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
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
  double firstByte = 0, total = 0;  // seconds from connect
  uint64_t body = 0;                // body bytes as sent (after chunked framing is removed)
  uint64_t inflated = 0;            // for a gzip body: its decompressed size
  bool gzip = false;
  std::string head;
};

// Removes chunked framing and counts what is left; optionally inflates it.
class BodyCounter {
 public:
  BodyCounter(bool chunked, bool gz) : chunked_(chunked), gz_(gz) {
    if (gz_) inflateInit2(&zs_, 15 + 16);
  }
  ~BodyCounter() {
    if (gz_) inflateEnd(&zs_);
  }
  BodyCounter(const BodyCounter&) = delete;
  BodyCounter& operator=(const BodyCounter&) = delete;

  void put(const char* p, size_t n) {
    if (!chunked_) return data(p, n);
    while (n > 0) {
      if (state_ == Size) {
        char c = *p++;
        --n;
        if (c == '\n') {
          left_ = std::strtoull(line_.c_str(), nullptr, 16);
          line_.clear();
          state_ = left_ == 0 ? Done : Data;
        } else {
          line_.push_back(c);
        }
      } else if (state_ == Data) {
        size_t take = std::min<uint64_t>(left_, n);
        data(p, take);
        p += take, n -= take, left_ -= take;
        if (left_ == 0) state_ = Crlf, skip_ = 2;
      } else if (state_ == Crlf) {
        size_t take = std::min<size_t>(skip_, n);
        p += take, n -= take, skip_ -= take;
        if (skip_ == 0) state_ = Size;
      } else {
        return;  // trailers
      }
    }
  }
  uint64_t body = 0, inflated = 0;

 private:
  void data(const char* p, size_t n) {
    body += n;
    if (!gz_) return;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs_.avail_in = static_cast<uInt>(n);
    char buf[65536];
    while (zs_.avail_in > 0) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      inflated += sizeof buf - zs_.avail_out;
      if (rc != Z_OK) break;
    }
  }
  enum State { Size, Data, Crlf, Done };
  bool chunked_, gz_;
  State state_ = Size;
  std::string line_;
  uint64_t left_ = 0;
  size_t skip_ = 0;
  z_stream zs_{};
};

inline bool hasHeader(std::string_view head, std::string_view name, std::string_view value) {
  std::string h(head), want = fmt::format("\r\n{}: {}", name, value);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  return h.find(want) != std::string::npos;
}

// One request on a fresh connection; `bodyFile` is sent as the body in
// 64 KiB pieces.
inline Answer call(uint16_t port, const std::string& token, std::string_view method, std::string_view target,
                   bool gz, const std::string& bodyFile = {}) {
  Answer a;
  auto t0 = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  auto sendAll = [fd](std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n",
                                method, target, port, token);
  if (gz) req += "Accept-Encoding: gzip\r\n";
  FILE* f = nullptr;
  if (!bodyFile.empty()) {
    f = std::fopen(bodyFile.c_str(), "rb");
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                       std::filesystem::file_size(bodyFile));
  }
  req += "Connection: close\r\n\r\n";
  bool sent = sendAll(req);
  if (f) {
    std::vector<char> buf(64 * 1024);
    size_t n;
    while (sent && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sent = sendAll({buf.data(), n});
    std::fclose(f);
  }
  std::unique_ptr<BodyCounter> body;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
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
      body = std::make_unique<BodyCounter>(hasHeader(a.head, "Transfer-Encoding", "chunked"), a.gzip);
      p += used, len -= used;
    }
    body->put(p, len);
  }
  a.total = seconds(t0);
  ::close(fd);
  if (body) a.body = body->body, a.inflated = body->inflated;
  return a;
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
    cfg.Port = port;
    cfg.Static = server::embeddedFiles();
    cfg.Clock = [] { return kBenchNow; };
    srv = server::Server::New(std::move(cfg));
    token = srv->Token();
    http = std::make_unique<server::http::HttpServer>(srv->Handler(), server::http::Limits{}, log::Logger());
    serving = std::thread([this] { (void)http->serve(listener); });
  }
  ~LiveServer() {
    (void)http->shutdown(base::Context::background().withTimeout(std::chrono::seconds(30)));
    serving.join();
    http.reset();
    srv.reset();
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
};

}  // namespace km::bench

#pragma once
// A small HTTPS client that speaks to a server on 127.0.0.1 over a real
// socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "api/harness.hpp"
#include "test_certificate.hpp"

namespace km::editiontest {

// A TLS connection that stays open for several requests (the certificate is
// not checked: it is the test's own). Every wait ends after ten seconds, so
// that a server that never answers fails the test rather than hangs it.
class TlsConn {
 public:
  // Connects (from the loopback address `from`, 127.0.0.1 when empty) and,
  // unless told otherwise, runs the handshake.
  explicit TlsConn(uint16_t port, bool handshake = true, const std::string& from = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!from.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ADD_FAILURE() << "bind " << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect failed";
      return;
    }
    if (!handshake) return;
    ssl_ = SSL_new(context());
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) ADD_FAILURE() << "TLS handshake failed";
  }
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Through TLS once the handshake ran, as raw bytes before.
  void send(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads one response; status 0 when none came.
  apitest::Response read() {
    return apitest::readResponse(pending_, [this](char* buf, size_t n) -> ssize_t {
      return ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : -1;
    });
  }
  int fd() const { return fd_; }

 private:
  static SSL_CTX* context() {
    static std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                                 SSL_CTX_free);
    return ctx.get();
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// One request over a fresh TLS connection.
inline apitest::Response httpsCall(uint16_t port, const std::string& request, const std::string& from = {}) {
  TlsConn c(port, true, from);
  c.send(request);
  return c.read();
}

}  // namespace km::editiontest

#pragma once
// A listening TCP socket.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "server/http/tls.hpp"

namespace km::server::http {

// Movable, closes on destruction.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on an IP address given as text ("127.0.0.1", "::1", "" for every
  // interface) and a port (0: the system picks one). The error text is the
  // system's ("bind: Address already in use").
  static base::Result<Listener> listen(const std::string& ip, uint16_t port);

  int fd() const { return fd_; }
  const std::string& ip() const { return ip_; }  // "127.0.0.1", "::1"
  uint16_t port() const { return port_; }
  void close();
  // Connections accepted from here on speak TLS with this context.
  void useTls(TlsContext ctx) { tls_ = std::move(ctx); }
  const TlsContext& tls() const { return tls_; }

 private:
  int fd_ = -1;
  std::string ip_;
  uint16_t port_ = 0;
  TlsContext tls_;
};

}  // namespace km::server::http

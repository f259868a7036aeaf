/*
 * Opens, owns and closes a listening TCP socket. listen turns the address text into a socket
 * address, creates and binds the socket, then reads back what the system actually bound, so ip()
 * and port() describe the real endpoint. A Listener is the sole owner of its descriptor; -1 means
 * it has none, and moving hands the descriptor over.
 */
#include "server/http/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/http/sys_error.hpp"

namespace km::server::http {

// The members' initial values are in place by now, so the close() inside the assignment finds fd_
// at -1 and does nothing.
Listener::Listener(Listener&& o) noexcept { *this = std::move(o); }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    ip_ = std::move(o.ip_);
    port_ = o.port_;
    tls_ = std::move(o.tls_);
    // Without this the moved-from object's destructor would close the descriptor that now belongs
    // here.
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() { close(); }
void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless; the old number may already belong to another file.
  fd_ = -1;
}

base::Result<Listener> Listener::listen(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip.empty()) {
    // Every interface: the dual-stack wildcard where IPv6 exists.
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof *a;
    // A colon decides between IPv6 and IPv4 text. Host names are not resolved: "localhost" fails
    // as an invalid IPv4 address.
    family = AF_INET6;
  } else if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return base::fail("invalid IP address " + ip);
    a->sin6_port = htons(port);
    len = sizeof *a;
    family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return base::fail("invalid IP address " + ip);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && ip.empty()) {
    // No IPv6 on this machine: the IPv4 wildcard.
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    // Clears the IPv6 fields written above before the same storage is filled as an IPv4 address.
    ss = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof *a;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return base::fail(sysError("socket", errno));
  // SO_REUSEADDR only lets a port in TIME_WAIT be reused; on Linux it never
  // lets a second socket listen on a port that is already listened on.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only the empty address takes IPv4 clients on an IPv6 socket. An explicit "::" goes to the
  // other branch and serves IPv6 alone.
  if (family == AF_INET6 && ip.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  } else if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because closing the socket may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::fail(sysError("bind", e));
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(sysError("listen", e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Listener l;
  l.fd_ = fd;
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    l.port_ = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    l.port_ = ntohs(a->sin_port);
  }
  l.ip_ = text;
  return l;
}

}  // namespace km::server::http

#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "server/http/sys_error.hpp"

namespace km::server::http {

const base::ErrorId errServerClosed{"http: Server closed"};

namespace {

std::string peerName(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
}

}  // namespace

HttpServer::HttpServer(Handler handler, Limits limits, log::Logger logger)
    : handler_(std::move(handler)),
      limits_(limits),
      log_(std::move(logger)),
      base_(base::Context::background().child()) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  killFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  close();
  if (stopFd_ >= 0) ::close(stopFd_);
  if (killFd_ >= 0) ::close(killFd_);
}

void HttpServer::beginStop() {
  if (!stopping_.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  }
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

base::Status HttpServer::serve(Listener& listener) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return active_ < limits_.maxConnections || stopping_; });
    }
    if (stopping_) {
      listener.close();
      return base::fail(errServerClosed);
    }
    pollfd p[2] = {{listener.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("accept", errno));
    }
    if (p[1].revents) continue;
    if (p[0].revents & (POLLERR | POLLNVAL)) return base::fail("accept: listener closed");
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        log_.warn("http: accept error; retrying", {{"err", std::string(std::strerror(e))}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return base::fail(sysError("accept", e));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    std::string remote = peerName(ss);
    try {
      std::thread([this, fd, remote = std::move(remote)]() mutable {
        connection(fd, std::move(remote));
        std::lock_guard lk(mu_);
        --active_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      ::close(fd);
      std::lock_guard lk(mu_);
      --active_;
      log_.warn("http: could not start a connection thread", {{"err", std::string(e.what())}});
    }
  }
}

base::Status HttpServer::shutdown(const base::Context& ctx) {
  beginStop();
  std::unique_lock lk(mu_);
  while (active_ > 0) {
    if (ctx.done()) {
      lk.unlock();
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(killFd_, &one, sizeof one);
      base_.cancel();
      return base::fail(ctx.err().value_or(base::Error(base::errDeadlineExceeded)));
    }
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return {};
}

void HttpServer::close() {
  beginStop();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(killFd_, &one, sizeof one);
  base_.cancel();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

}  // namespace km::server::http

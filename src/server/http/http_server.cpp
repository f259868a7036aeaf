/*
 * Accepts TCP connections, gives each a slot and a detached thread, and closes older connections
 * when newer ones need the room. serve waits for room, polls the listener together with stopFd_,
 * accepts, records the slot and starts the thread, which runs connection. slots_ and active_ are
 * guarded by mu_, and methods whose names end in Locked expect it to be held. Stopping has two
 * stages: stopFd_ ends accepting, then killFd_ and base_ cut off what still runs. An evicted slot
 * no longer counts toward the caps, but its thread stays in active_ until it ends.
 */
#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // The threads use this object's members and descriptors, so they must end first. close() does
  // not wait for serve(), which must have returned before destruction.
  close();
  if (stopFd_ >= 0) ::close(stopFd_);
  if (killFd_ >= 0) ::close(killFd_);
}

void HttpServer::beginStop() {
  if (!stopping_.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  }
  // Taking mu_ keeps the notification from falling between a waiter's check of stopping_ and its
  // sleep, where it would be lost.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

base::Status HttpServer::serve(Listener& listener) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return roomForNewcomerLocked() || stopping_; });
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
      // The pending connection stays queued, so poll would report it again at once; the pause
      // keeps the loop from spinning until descriptors or memory come free.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        log_.warn("http: accept error; retrying", {{"err", std::string(std::strerror(e))}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return base::fail(sysError("accept", e));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = nextSlot_++;
      slots_.emplace(id, Slot{fd});
      // Counted before the thread starts, so that shutdown() and close() cannot miss a connection
      // that is just beginning.
      ++active_;
      makeRoomLocked(id);
    }
    std::string remote = peerName(ss);
    try {
      std::thread([this, id, fd, remote = std::move(remote), tls = listener.tls()]() mutable {
        connection(id, fd, std::move(remote), tls);
        // Notifying under the lock matters: close() cannot see active_ reach 0 and let the
        // destructor go on while this thread still uses cv_.
        std::lock_guard lk(mu_);
        --active_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // The slot goes before the descriptor is closed; otherwise makeRoomLocked could shut down an
      // unrelated socket that was given the same number.
      releaseSlot(id);
      ::close(fd);
      std::lock_guard lk(mu_);
      --active_;
      log_.warn("http: could not start a connection thread", {{"err", std::string(e.what())}});
    }
  }
}

bool HttpServer::roomForNewcomerLocked() const {
  size_t live = 0;
  for (const auto& [id, slot] : slots_) live += slot.evicted ? 0 : 1;
  // No slot has the id nextSlot_ yet, so every live connection is a candidate. At the cap, only
  // busy token holders leave no room.
  return live < limits_.maxConnections || victimLocked(nextSlot_, false).has_value();
}

std::optional<uint64_t> HttpServer::victimLocked(uint64_t newcomer, bool untrustedOnly) const {
  // Oldest first: a connection without the token that is idle or still
  // sending its headers; then an idle one with the token (it reconnects at
  // no cost); then one without the token whose handler runs.
  auto first = [&](auto&& pick) -> std::optional<uint64_t> {
    // Ids grow with arrival and the map is sorted by them, so the first match is the oldest.
    // Skipping evicted slots lets makeRoomLocked move on to another victim each time.
    for (const auto& [id, slot] : slots_)
      if (id != newcomer && !slot.evicted && pick(slot)) return id;
    return std::nullopt;
  };
  if (auto v = first([](const Slot& s) { return !s.tokenHolder && !s.busy; })) return v;
  if (!untrustedOnly) {
    if (auto v = first([](const Slot& s) { return s.tokenHolder && !s.busy; })) return v;
  }
  return first([](const Slot& s) { return !s.tokenHolder && s.busy; });
}

void HttpServer::makeRoomLocked(uint64_t newcomer) {
  // With the defaults 64 slots are reserved, so the 193rd connection without the token evicts
  // another such one, even though 193 is below 256. Reserving at most maxConnections - 1 leaves at
  // least one slot for newcomers, which all start without the token.
  const size_t reserved = std::min(limits_.tokenHolderSlots, limits_.maxConnections - 1);
  for (;;) {
    size_t live = 0, untrusted = 0;
    for (const auto& [id, slot] : slots_) {
      if (slot.evicted) continue;
      ++live;
      if (!slot.tokenHolder) ++untrusted;
    }
    std::optional<uint64_t> victim;
    if (untrusted > limits_.maxConnections - reserved)
      victim = victimLocked(newcomer, true);
    else if (live > limits_.maxConnections)
      victim = victimLocked(newcomer, false);
    if (!victim) return;
    Slot& v = slots_.at(*victim);
    v.evicted = true;
    // Wakes its thread from any wait; the thread closes the socket.
    ::shutdown(v.fd, SHUT_RDWR);
  }
}

void HttpServer::setBusy(uint64_t id, bool busy) {
  std::lock_guard lk(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.busy = busy;
  // A token holder that turns idle can be evicted, which may be the room serve() is waiting for.
  if (!busy) cv_.notify_all();
}

void HttpServer::setTokenHolder(uint64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.tokenHolder = true;
}

bool HttpServer::isTokenHolder(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  return it != slots_.end() && it->second.tokenHolder;
}

void HttpServer::releaseSlot(uint64_t id) {
  std::lock_guard lk(mu_);
  slots_.erase(id);
  cv_.notify_all();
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
    // The end of ctx does not signal cv_, so the wait is cut into 20 ms steps to check it.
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

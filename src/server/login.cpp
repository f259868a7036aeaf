#include "server/login.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "server/auth.hpp"

namespace km::server {

std::string clientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  auto colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos)
    return std::string(remote.substr(0, colon));
  return std::string(remote);
}

std::string addressKey(std::string_view remote) {
  std::string host = clientAddress(remote);
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return "ip:" + host;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Mapped IPv4 addresses share their first 64 bits, so cutting them to a /64 would put all of
    // them on one counter.
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) return "ip:" + host;
    // Clears the lower 64 bits: "2001:db8:1:2:aaaa::1" becomes "ip:2001:db8:1:2::/64", one key for
    // the whole subnet.
    std::memset(a6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string("ip:") + text + "/64";
  }
  return "ip:" + host;
}

Logins::Logins(Stamp stamp, base::Duration ttl, base::Duration idle, UnlocksSource unlocks)
    : stamp_(std::move(stamp)),
      ttl_(ttl > 0 ? ttl : 12 * base::kHour),
      idle_(idle > 0 ? idle : base::kHour),
      unlocks_(std::move(unlocks)) {}

Logins::Keys Logins::keysFor(std::string_view lowerUser, std::string_view addressKey) {
  std::string user = "user:" + std::string(lowerUser);
  return {std::string(addressKey), user + "|" + std::string(addressKey), user};
}

bool Logins::expired(const Session& s, base::Duration now) const {
  return now - s.created > ttl_ || now - s.lastSeen > idle_;
}

void Logins::dropExpiredLocked(base::Duration now) {
  std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second, now); });
}

std::optional<base::Duration> Logins::blockedLocked(const std::string& key, base::Duration now) {
  auto it = failed_.find(key);
  if (it == failed_.end()) return std::nullopt;
  if (it->second.until != 0 && now < it->second.until) return it->second.until;
  if (now - it->second.first > kWindow) failed_.erase(it);
  return std::nullopt;
}

bool Logins::makeRoomLocked(base::Duration now) {
  auto blocking = [now](const Failures& f) { return f.until != 0 && now < f.until; };
  std::erase_if(failed_,
                [&](const auto& kv) { return !blocking(kv.second) && now - kv.second.first > kWindow; });
  if (failed_.size() < kMaxCounters) return true;
  // A running block is never given up to make room: that would let a flood
  // of new keys lift it.
  auto oldest = failed_.end();
  for (auto it = failed_.begin(); it != failed_.end(); ++it)
    if (!blocking(it->second) && (oldest == failed_.end() || it->second.first < oldest->second.first))
      oldest = it;
  if (oldest == failed_.end()) return false;
  failed_.erase(oldest);
  return true;
}

Logins::Failures* Logins::failLocked(const std::string& key, int limit, base::Duration now) {
  auto it = failed_.find(key);
  if (it == failed_.end() || now - it->second.first > kWindow) {
    if (it == failed_.end() && failed_.size() > kMaxCounters - 1 && !makeRoomLocked(now)) return nullptr;
    Failures fresh;
    fresh.first = now;
    it = failed_.insert_or_assign(key, fresh).first;
  }
  if (++it->second.n >= limit && limit > 0) {
    it->second.until = now + kWindow;
    it->second.refusedOnce = false;
  }
  return &it->second;
}

void Logins::unlockLocked(std::string_view lowerUser) {
  std::string user = "user:" + std::string(lowerUser);
  failed_.erase(user);
  std::string prefix = user + "|";
  for (auto it = failed_.lower_bound(prefix); it != failed_.end() && it->first.starts_with(prefix);)
    it = failed_.erase(it);
}

void Logins::applyUnlocksLocked() {
  if (!unlocks_) return;
  edition::Unlocks u = unlocks_();
  if (u.all) failed_.clear();
  for (const auto& user : u.users) unlockLocked(user);
}

void Logins::unlock(std::string_view lowerUser) {
  std::lock_guard lk(mu_);
  unlockLocked(lowerUser);
}

void Logins::unlockAll() {
  std::lock_guard lk(mu_);
  failed_.clear();
}

Logins::Attempt Logins::countAttempt(const Keys& keys, base::Time at) {
  base::Duration now = at.unixNanos();
  std::lock_guard lk(mu_);
  applyUnlocksLocked();
  Attempt a;
  for (const std::string* key : {&keys.address, &keys.userAddress})
    if (auto u = blockedLocked(*key, now)) {
      a.blockedUntil = std::max(a.blockedUntil.value_or(0), *u);
      Failures& f = failed_.find(*key)->second;
      a.firstRefused = a.firstRefused || !f.refusedOnce;
      f.refusedOnce = true;
    }
  if (a.blockedUntil) return a;
  blockedLocked(keys.user, now);  // drops a passed window
  if (auto it = failed_.find(keys.address); it != failed_.end()) a.addressFailures = it->second.n;
  // The account's key only counts: across addresses it slows, never blocks.
  Failures* address = failLocked(keys.address, kAddressLimit, now);
  Failures* pair = address ? failLocked(keys.userAddress, kUserAddressLimit, now) : nullptr;
  Failures* user = pair ? failLocked(keys.user, 0, now) : nullptr;
  if (!user) {
    if (address) giveBackLocked(keys.address, kAddressLimit);
    if (pair) giveBackLocked(keys.userAddress, kUserAddressLimit);
    a.full = true;
    return a;
  }
  if (user->n > kUserSlowdown) a.slowdown = std::min(kMaxSlowdown, (user->n - kUserSlowdown) * kSlowStep);
  return a;
}

void Logins::giveBackLocked(const std::string& key, int limit) {
  auto it = failed_.find(key);
  if (it == failed_.end()) return;
  // Lifts a block this attempt itself set: a fifth attempt that succeeds brings the count from 5
  // back to 4.
  if (--it->second.n < limit) it->second.until = 0;
  if (it->second.n <= 0) failed_.erase(it);
}

void Logins::giveBack(const Keys& keys) {
  std::lock_guard lk(mu_);
  giveBackLocked(keys.address, kAddressLimit);
  giveBackLocked(keys.userAddress, kUserAddressLimit);
  giveBackLocked(keys.user, 0);
}

bool Logins::add(const std::string& token, const std::string& user, std::string stamp, base::Time at) {
  base::Duration now = at.unixNanos();
  std::lock_guard lk(mu_);
  dropExpiredLocked(now);
  size_t mine = 0;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.user != user) continue;
    ++mine;
    if (oldest == sessions_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  // The user's oldest session by sign-in time, not by last use, makes way for the twenty-first.
  if (mine >= kSessionsPerUser) sessions_.erase(oldest);
  if (sessions_.size() >= kMaxSessions) return false;
  sessions_[token] = Session{user, std::move(stamp), now, now};
  return true;
}

std::optional<std::string> Logins::user(std::string_view token, base::Time at) {
  base::Duration now = at.unixNanos();
  std::lock_guard lk(mu_);
  // Every entry is compared, so that the time taken does not tell which matched.
  auto match = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (constantTimeEqual(it->first, token)) match = it;
  if (match == sessions_.end()) return std::nullopt;
  Session& s = match->second;
  // Called with mu_ held, so the stamp function must not call back into Logins methods that lock
  // it.
  auto current = stamp_(s.user);
  if (expired(s, now) || !current || *current != s.stamp) {
    sessions_.erase(match);
    return std::nullopt;
  }
  // Only the idle limit is renewed; `created` stays, so the session still ends when its ttl is
  // over.
  s.lastSeen = now;
  return s.user;
}

std::vector<std::string> Logins::users(base::Time at) {
  std::lock_guard lk(mu_);
  dropExpiredLocked(at.unixNanos());
  std::set<std::string> names;
  for (const auto& [token, s] : sessions_) names.insert(s.user);
  return {names.begin(), names.end()};
}

std::string Logins::remove(std::string_view token) {
  std::lock_guard lk(mu_);
  auto match = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (constantTimeEqual(it->first, token)) match = it;
  if (match == sessions_.end()) return {};
  std::string user = match->second.user;
  sessions_.erase(match);
  return user;
}

size_t Logins::counters() const {
  std::lock_guard lk(mu_);
  return failed_.size();
}

}  // namespace km::server

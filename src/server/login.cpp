/*
 * Decides who may try to sign in and who is still signed in, with both records in memory under one
 * mutex. An attempt goes through countAttempt(), which counts it as a failure on three keys in
 * advance; giveBack() takes that back when it turns out not to be one. add() then stores the
 * session, and user() looks it up by token, renews its idle time and ends it once it is too old or
 * the account's stamp has changed. Methods ending in Locked expect mu_ to be held.
 */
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

Logins::Logins(Stamp stamp, base::Duration ttl, base::Duration idle)
    : stamp_(std::move(stamp)),
      ttl_(ttl > 0 ? ttl : 12 * base::kHour),
      idle_(idle > 0 ? idle : base::kHour) {}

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

void Logins::makeRoomLocked(base::Duration now) {
  std::erase_if(failed_, [&](const auto& kv) {
    const Failures& f = kv.second;
    return !(f.until != 0 && now < f.until) && now - f.first > kWindow;
  });
  // The caller is about to insert, so 10,000 entries are one too many: the one with the earliest
  // first failure goes.
  if (failed_.size() > kMaxCounters - 1) {
    auto oldest = std::min_element(failed_.begin(), failed_.end(), [](const auto& a, const auto& b) {
      return a.second.first < b.second.first;
    });
    failed_.erase(oldest);
  }
}

void Logins::failLocked(const std::string& key, int limit, base::Duration now) {
  auto it = failed_.find(key);
  if (it == failed_.end() || now - it->second.first > kWindow) {
    if (it == failed_.end() && failed_.size() > kMaxCounters - 1) makeRoomLocked(now);
    Failures fresh;
    fresh.first = now;
    it = failed_.insert_or_assign(key, fresh).first;
  }
  // The window runs from the first failure and is not extended by later ones, but the block runs
  // from the failure that reaches the limit. With a limit of 5, the fifth attempt sets the block
  // and still goes ahead; the sixth is refused.
  if (++it->second.n >= limit) it->second.until = now + kWindow;
}

std::optional<base::Duration> Logins::countAttempt(const Keys& keys, base::Time at) {
  base::Duration now = at.unixNanos();
  std::lock_guard lk(mu_);
  std::optional<base::Duration> until;
  // All three keys are checked before any is counted, so a refused attempt adds nothing and does
  // not lengthen a block. The latest end is reported.
  for (const std::string* key : {&keys.address, &keys.userAddress, &keys.user})
    if (auto u = blockedLocked(*key, now)) until = std::max(until.value_or(0), *u);
  if (until) return until;
  failLocked(keys.address, kAddressLimit, now);
  failLocked(keys.userAddress, kUserAddressLimit, now);
  failLocked(keys.user, kUserLimit, now);
  return std::nullopt;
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
  giveBackLocked(keys.user, kUserLimit);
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

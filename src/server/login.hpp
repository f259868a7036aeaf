#pragma once
// Network mode's sign-in record: the sign-in sessions (at most 1,000, 20 per
// user), and failure counters per address, per user and address, and per
// user that block guessing for 15 minutes.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace km::server {

// The counter key of a client address ("host:port", "[v6]:port" or a bare
// host): "ip:" and the IPv4 address (also one written as IPv4-mapped IPv6) as
// written, another IPv6 address cut to its /64, or the text itself.
std::string addressKey(std::string_view remote);
// The host part of a remote address.
std::string clientAddress(std::string_view remote);

class Logins {
 public:
  // The account's current stamp, or nothing when it is not known.
  using Stamp = std::function<std::optional<std::string>(const std::string& user)>;

  static constexpr size_t kMaxSessions = 1000;
  static constexpr size_t kSessionsPerUser = 20;
  static constexpr size_t kMaxCounters = 10000;
  static constexpr base::Duration kWindow = 15 * base::kMinute;
  static constexpr int kAddressLimit = 5;
  static constexpr int kUserAddressLimit = 5;
  static constexpr int kUserLimit = 50;

  // ttl and idle of zero or less mean 12 hours and 1 hour.
  Logins(Stamp stamp, base::Duration ttl, base::Duration idle);

  // The three counter keys of an attempt, with their limits.
  struct Keys {
    std::string address, userAddress, user;
  };
  static Keys keysFor(std::string_view lowerUser, std::string_view addressKey);

  // Nothing when no key is blocked (a failure is then counted against each,
  // before the password is checked); otherwise when the block ends.
  std::optional<base::Duration> countAttempt(const Keys& keys, base::Time now);
  // Takes back the failures an attempt counted.
  void giveBack(const Keys& keys);

  // Stores a new session; false when 1,000 are signed in.
  bool add(const std::string& token, const std::string& user, std::string stamp, base::Time now);
  // The user of a live session, which counts as seen now; nothing otherwise.
  std::optional<std::string> user(std::string_view token, base::Time now);
  // Every user with a live session, once each, in ascending order.
  std::vector<std::string> users(base::Time now);
  // The account's current stamp (Stamp asked without the lock).
  std::optional<std::string> stampOf(const std::string& user) const { return stamp_(user); }
  // Ends a session; gives its user, or empty.
  std::string remove(std::string_view token);

  // The number of counters kept (tests).
  size_t counters() const;

 private:
  struct Session {
    std::string user;
    std::string stamp;
    base::Duration created = 0;
    base::Duration lastSeen = 0;
  };
  struct Failures {
    int n = 0;
    base::Duration first = 0;
    base::Duration until = 0;  // 0: not blocked
  };

  bool expired(const Session& s, base::Duration now) const;
  void dropExpiredLocked(base::Duration now);
  // The block end of a key, dropping an entry whose window has passed.
  std::optional<base::Duration> blockedLocked(const std::string& key, base::Duration now);
  void failLocked(const std::string& key, int limit, base::Duration now);
  void makeRoomLocked(base::Duration now);
  void giveBackLocked(const std::string& key, int limit);

  Stamp stamp_;
  base::Duration ttl_, idle_;
  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, Failures, std::less<>> failed_;
};

}  // namespace km::server

#pragma once
// Network mode's sign-in record: the sign-in sessions (at most 1,000, 20 per
// user), and failure counters. Five failures lock an account from one address
// for 15 minutes; an address as a whole is locked only after 50 failures
// across accounts (password spraying); failures of one account across
// addresses slow its sign-ins down but never lock its owner out.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "edition/network_config.hpp"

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
  // The lockouts an administrator cleared since the last call.
  using UnlocksSource = std::function<edition::Unlocks()>;

  static constexpr size_t kMaxSessions = 1000;
  static constexpr size_t kSessionsPerUser = 20;
  static constexpr size_t kMaxCounters = 10000;
  static constexpr base::Duration kWindow = 15 * base::kMinute;
  static constexpr int kAddressLimit = 50;
  static constexpr int kUserAddressLimit = 5;
  // Failures of one account (from any address) after which each attempt for
  // it waits kSlowStep more, up to kMaxSlowdown, before its password is checked.
  static constexpr int kUserSlowdown = 50;
  static constexpr base::Duration kSlowStep = 100 * base::kMillisecond;
  static constexpr base::Duration kMaxSlowdown = 5 * base::kSecond;

  // ttl and idle of zero or less mean 12 hours and 1 hour. `unlocks` is asked
  // before each attempt is counted (none: nothing is cleared).
  Logins(Stamp stamp, base::Duration ttl, base::Duration idle, UnlocksSource unlocks = {});

  // The three counter keys of an attempt, with their limits.
  struct Keys {
    std::string address, userAddress, user;
  };
  static Keys keysFor(std::string_view lowerUser, std::string_view addressKey);

  struct Attempt {
    // When the block ends, if a key is blocked; nothing was counted then.
    std::optional<base::Duration> blockedUntil;
    // The first attempt its block refuses: worth telling once, where every
    // later one would only crowd the record of what happened.
    bool firstRefused = false;
    // How long to wait before checking the password: the account is being
    // guessed at from elsewhere.
    base::Duration slowdown = 0;
    // Failures of the address in its window before this attempt.
    int addressFailures = 0;
    // The record is full of running blocks: the attempt could not be counted
    // and must not be checked.
    bool full = false;
  };
  // Counts a failure against each key before the password is checked, unless
  // one is blocked.
  Attempt countAttempt(const Keys& keys, base::Time now);
  // Takes back the failures an attempt counted.
  void giveBack(const Keys& keys);
  // Clears the failures and blocks of one account, from every address.
  void unlock(std::string_view lowerUser);
  // Clears every failure and block.
  void unlockAll();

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
    bool refusedOnce = false;  // the running block has refused an attempt
  };

  bool expired(const Session& s, base::Duration now) const;
  void dropExpiredLocked(base::Duration now);
  // The block end of a key, dropping an entry whose window has passed.
  std::optional<base::Duration> blockedLocked(const std::string& key, base::Duration now);
  // The key's entry after one more failure, or null when there is no room.
  Failures* failLocked(const std::string& key, int limit, base::Duration now);
  // False when every entry holds a running block.
  bool makeRoomLocked(base::Duration now);
  void applyUnlocksLocked();
  void unlockLocked(std::string_view lowerUser);
  void giveBackLocked(const std::string& key, int limit);

  Stamp stamp_;
  base::Duration ttl_, idle_;
  UnlocksSource unlocks_;
  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, Failures, std::less<>> failed_;
};

}  // namespace km::server

#pragma once
// Sign-in lockouts cleared by an administrator while the team service runs:
// `user unlock` appends a numbered line to a small file beside the users
// file ("7 account alice", "8 all"), and the service applies each line it
// has not seen yet at the next sign-in attempt.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "edition/network_config.hpp"

namespace km::plus::accounts {

// The file of the users file `usersPath`: its name with ".unlock" added.
std::string unlockPath(const std::string& usersPath);

// Appends one unlock (of `user`, or of everything when it is empty), keeping
// the last lines only; owner-only, replaced atomically.
base::Status writeUnlock(const std::string& usersPath, const std::string& user);

class UnlockWatch {
 public:
  // What the file holds now counts as applied: lockouts are kept in memory,
  // so an unlock from before the start has nothing left to clear.
  explicit UnlockWatch(std::string usersPath);
  // The unlocks written since the last call. Quick: one file status check,
  // and a read only after the file changed.
  edition::Unlocks take();

 private:
  std::optional<std::string> changedText();

  std::string path_;
  std::mutex mu_;
  uint64_t applied_ = 0;
  int64_t seenMtime_ = -1;
  ino_t seenIno_ = 0;
  off_t seenSize_ = -1;
};

}  // namespace km::plus::accounts

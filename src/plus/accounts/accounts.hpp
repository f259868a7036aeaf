#pragma once
// The service's accounts, read from the users file and read again whenever
// the file changes on disk, so accounts added, changed or removed while the
// service runs take effect at the next sign-in or request.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "plus/accounts/watched_file.hpp"

namespace km::plus::accounts {

// "wrong username or password": the same for an unknown account.
extern const base::ErrorId errWrongPassword;

class Accounts {
 public:
  // Opens the users file with the start-up checks of readUsersForService.
  static base::Result<std::shared_ptr<Accounts>> open(std::string path, log::Logger logger);

  // Checks a sign-in. An unknown name costs the same time as a known one. A
  // context that ends while waiting for a turn gives its error.
  base::Status authenticate(const base::Context& ctx, std::string_view user, std::string_view password);

  // The account's hash string, or nullopt for an unknown account. Quick: one
  // file status check, and a read only after the file changed.
  std::optional<std::string> stamp(std::string_view user);

  // Whether the account may only read (false for an unknown one). As quick as
  // stamp, and as current.
  bool readOnly(std::string_view user);

  const std::string& path() const { return path_; }

 private:
  Accounts(std::string path, log::Logger logger);
  // Reads the file again when it changed; under mu_.
  void refreshLocked();
  bool takeTurn(const base::Context& ctx);
  void giveTurn();

  std::string path_;
  log::Logger logger_;
  std::string decoyHash_;  // verified for unknown names, so they take as long

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> hashes_;
  WatchedFile file_;
  std::set<std::string, std::less<>> readOnly_;

  // Each check holds tens of MiB for a moment: a few at a time.
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  int freeTurns_ = 4;
};

}  // namespace km::plus::accounts

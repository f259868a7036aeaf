#pragma once
// The API tokens the team service accepts, read from the tokens file and read
// again whenever it changes on disk, so tokens made or removed while the
// service runs count at their next request. A token acts as its account only
// while that account is in the users file.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "log/logger.hpp"
#include "plus/accounts/accounts.hpp"
#include "plus/accounts/tokens_file.hpp"
#include "plus/accounts/watched_file.hpp"

namespace km::plus::accounts {

// Who an accepted token acts as.
struct TokenHolder {
  std::string name;  // the token's
  std::string account;
  bool readOnly = false;
};

enum class TokenRefusal {
  kNotValid,  // unknown, removed, or its account is gone
  kExpired,
};

class Tokens {
 public:
  // Told how often a token was used since it was last told (at most once a
  // minute per token, and at the end): its holder, never the token.
  using Counted = std::function<void(const TokenHolder& holder, int64_t uses)>;

  // How often at most a token's last use is written down.
  static constexpr base::Duration kUseResolution = base::kMinute;

  // The tokens file `path` for the accounts of `accounts`. Fails when the
  // file cannot be trusted at start; a missing file holds no tokens yet.
  static base::Result<std::shared_ptr<Tokens>> open(std::string path, std::shared_ptr<Accounts> accounts,
                                                    log::Logger logger, Counted counted = {});

  // The holder of `token` at `now`; an accepted use is noted.
  std::expected<TokenHolder, TokenRefusal> use(std::string_view token, base::Time now);
  // Writes the last uses that are not written yet, and logs how often each
  // token was used since its last line (its name, never the token).
  void flush();

 private:
  struct Held {
    TokenEntry entry;
    std::optional<base::Time> lastUsed;
    std::optional<base::Time> written;
    int64_t uses = 0;  // since they were last logged
  };

  using Counts = std::vector<std::pair<TokenHolder, int64_t>>;
  Tokens(std::string path, std::shared_ptr<Accounts> accounts, log::Logger logger, Counted counted);
  void refreshLocked();
  void readUsesLocked();
  // Gives the counts to tell, once mu_ is released.
  Counts writeUsesLocked();
  void tell(const Counts& counts) const;

  std::string path_;
  std::string usesPath_;
  std::shared_ptr<Accounts> accounts_;
  log::Logger logger_;
  Counted counted_;

  std::mutex mu_;
  WatchedFile file_;
  std::map<std::string, Held, std::less<>> byHash_;
  // The last uses read from the uses file at start, kept for tokens that
  // come back (a file restored from a copy).
  TokenUses knownUses_;
  bool unwritten_ = false;
};

}  // namespace km::plus::accounts

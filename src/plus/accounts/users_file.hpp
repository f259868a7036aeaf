#pragma once
// The users file: one account a line, "name:hash", the hash an Argon2id hash
// string, and ":read-only" after it for an account that may only read. Blank
// lines and lines beginning with "#" are ignored. Names are kept in lower
// case, as the sign-in compares them.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace km::plus::accounts {

inline constexpr size_t kMaxUsersFileBytes = 4 << 20;

inline constexpr std::string_view kReadOnlyMark = "read-only";

struct Account {
  std::string name;
  std::string hash;
  bool readOnly = false;
};

struct UsersFile {
  std::vector<Account> accounts;
  // One text per line that was skipped ("line 3: ...").
  std::vector<std::string> problems;
};

// Why `name` cannot name an account ("" when it can): 1 to 64 bytes of
// printable ASCII without blanks (what the sign-in accepts), and no ":".
std::string nameProblem(std::string_view name);

UsersFile parseUsers(std::string_view text);
std::string formatUsers(const std::vector<Account>& accounts);

// <configuration folder>/kestrelmark/users.
base::Result<std::string> defaultUsersPath();

// The accounts of `path`; a missing file reads as no accounts.
base::Result<UsersFile> readUsers(const std::string& path);
// Replaces the file atomically (temporary file, flush, rename), owner-only.
base::Status writeUsers(const std::string& path, const std::vector<Account>& accounts);

// The checks before the service uses a users file: it must exist, be a
// regular file that only its owner may write, and hold at least one account.
// The errors name the file and the fix.
base::Result<UsersFile> readUsersForService(const std::string& path);

}  // namespace km::plus::accounts

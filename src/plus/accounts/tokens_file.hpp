#pragma once
// The tokens file: the API tokens of the team service, one a line beside the
// users file, "name account created expires access sha256", where expires is
// "never" or an RFC 3339 time and access "read-only" or "read-write". Only
// the SHA-256 digest of a token is kept: tokens are 256 random bits, so a
// fast digest is enough to keep them from being read back, unlike passwords.
// Blank lines and lines beginning with "#" are ignored.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace km::plus::accounts {

inline constexpr size_t kMaxTokensFileBytes = 4 << 20;
// What every API token begins with, so that scanners and people know one.
inline constexpr std::string_view kTokenPrefix = "kmt_";

struct TokenEntry {
  std::string name;
  std::string account;  // lower case, as the users file keeps it
  base::Time created;
  std::optional<base::Time> expires;
  bool readOnly = false;
  std::string hash;  // SHA-256 of the token, lower-case hexadecimal
};

struct TokensFile {
  std::vector<TokenEntry> tokens;
  // One text per line that was skipped ("line 3: ...").
  std::vector<std::string> problems;
};

// A new token: kTokenPrefix and 43 base64url characters of 32 random bytes.
std::string newApiToken();
// The digest the tokens file keeps of `token`.
std::string tokenHash(std::string_view token);

// Why `name` cannot name a token ("" when it can): 1 to 64 bytes of
// printable ASCII without blanks.
std::string tokenNameProblem(std::string_view name);

// "90d", "12h", "2w": how long a new token lasts; at most ten years.
base::Result<base::Duration> parseTokenLife(std::string_view text);

TokensFile parseTokens(std::string_view text);
std::string formatTokens(const std::vector<TokenEntry>& tokens);

// The tokens file that belongs to a users file: "tokens" in its folder.
std::string tokensPathFor(const std::string& usersPath);
// Where the service notes when each token was last used: "tokens-used"
// beside the tokens file, one "sha256 time" a line.
std::string tokenUsesPathFor(const std::string& tokensPath);

// The last uses noted in a uses file, by digest; a missing or unreadable file
// reads as none.
using TokenUses = std::map<std::string, base::Time, std::less<>>;
TokenUses readTokenUses(const std::string& usesPath);
base::Status writeTokenUses(const std::string& usesPath, const TokenUses& uses);

// The tokens of `path`; a missing file reads as none.
base::Result<TokensFile> readTokens(const std::string& path);
// Replaces the file atomically, owner-only.
base::Status writeTokens(const std::string& path, const std::vector<TokenEntry>& tokens);

// The checks before the service trusts a tokens file: a missing one holds no
// tokens; one that exists must be a regular file that only its owner may
// write (anyone else could add a token).
base::Result<TokensFile> readTokensForService(const std::string& path);

}  // namespace km::plus::accounts

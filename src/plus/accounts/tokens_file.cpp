#include "plus/accounts/tokens_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "plus/accounts/users_file.hpp"
#include "stores/files.hpp"

namespace km::plus::accounts {
namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr std::string_view kNever = "never";
constexpr std::string_view kReadOnly = "read-only";
constexpr std::string_view kReadWrite = "read-write";
constexpr base::Duration kDay = 24 * base::kHour;
constexpr base::Duration kLongestLife = 3653 * kDay;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  }
  return out;
}

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string newApiToken() { return std::string(kTokenPrefix) + base::randomToken(); }

std::string tokenHash(std::string_view token) { return base::sha256Hex(token); }

std::string tokenNameProblem(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes)
    return fmt::format("a token name must have 1 to {} characters", kMaxNameBytes);
  for (unsigned char c : name)
    if (c < 33 || c > 126) return "a token name may only have printable ASCII characters, without blanks";
  return "";
}

base::Result<base::Duration> parseTokenLife(std::string_view text) {
  auto refuse = [&] {
    return base::fail(
        fmt::format("{} is no token life: say a number of days, weeks or hours, such as 90d, "
                    "12w or 8h (at most ten years)",
                    base::quoted(text)));
  };
  if (text.size() < 2) return refuse();
  base::Duration unit = 0;
  switch (text.back()) {
    case 'h':
      unit = base::kHour;
      break;
    case 'd':
      unit = kDay;
      break;
    case 'w':
      unit = 7 * kDay;
      break;
    default:
      return refuse();
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0 || n > kLongestLife / unit)
    return refuse();
  return n * unit;
}

TokensFile parseTokens(std::string_view text) {
  TokensFile file;
  std::set<std::string, std::less<>> names, hashes;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trimSpace(line).empty() || line.front() == '#') continue;
    auto problem = [&](std::string_view why) {
      file.problems.push_back(fmt::format("line {}: {}", lineNo, why));
    };
    auto f = fields(line);
    if (f.size() != 6) {
      problem("not \"name account created expires access sha256\"");
      continue;
    }
    TokenEntry t;
    if (auto why = tokenNameProblem(f[0]); !why.empty()) {
      problem(why);
      continue;
    }
    t.name = f[0];
    if (auto why = nameProblem(f[1]); !why.empty()) {
      problem(why);
      continue;
    }
    t.account = base::asciiLower(f[1]);
    auto created = base::Time::parseRFC3339(f[2]);
    if (!created) {
      problem("the time it was made is not an RFC 3339 time");
      continue;
    }
    t.created = created->utc();
    if (f[3] != kNever) {
      auto expires = base::Time::parseRFC3339(f[3]);
      if (!expires) {
        problem("the expiry is neither \"never\" nor an RFC 3339 time");
        continue;
      }
      t.expires = expires->utc();
    }
    if (f[4] != kReadOnly && f[4] != kReadWrite) {
      problem("the access is neither \"read-only\" nor \"read-write\"");
      continue;
    }
    t.readOnly = f[4] == kReadOnly;
    if (!isDigest(f[5])) {
      problem(
          "the token's digest is not 64 hexadecimal digits (make tokens with kestrelmark-plus token add)");
      continue;
    }
    t.hash = f[5];
    if (!names.insert(t.name).second) {
      problem(fmt::format("the token {} is listed again; the first line counts", t.name));
      continue;
    }
    if (!hashes.insert(t.hash).second) {
      problem("the same token is listed again; the first line counts");
      continue;
    }
    file.tokens.push_back(std::move(t));
  }
  return file;
}

std::string formatTokens(const std::vector<TokenEntry>& tokens) {
  std::string out =
      "# API tokens of the team service, kept with kestrelmark-plus token add, list and remove.\n"
      "# name account created expires access sha256\n";
  for (const auto& t : tokens)
    out += fmt::format("{} {} {} {} {} {}\n", t.name, t.account, t.created.utc().rfc3339(),
                       t.expires ? t.expires->utc().rfc3339() : std::string(kNever),
                       t.readOnly ? kReadOnly : kReadWrite, t.hash);
  return out;
}

std::string tokensPathFor(const std::string& usersPath) {
  auto folder = std::filesystem::path(usersPath).parent_path();
  return (folder.empty() ? std::filesystem::path("tokens") : folder / "tokens").string();
}

std::string tokenUsesPathFor(const std::string& tokensPath) { return tokensPath + "-used"; }

TokenUses readTokenUses(const std::string& usesPath) {
  TokenUses uses;
  auto data = stores::readLimited(usesPath, kMaxTokensFileBytes);
  if (!data || !*data) return uses;
  std::string_view text = **data;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto f = fields(line);
    if (f.size() != 2 || !isDigest(f[0])) continue;
    if (auto at = base::Time::parseRFC3339(f[1])) uses[std::string(f[0])] = at->utc();
  }
  return uses;
}

base::Status writeTokenUses(const std::string& usesPath, const TokenUses& uses) {
  std::string text;
  for (const auto& [hash, at] : uses) text += fmt::format("{} {}\n", hash, at.utc().rfc3339());
  return stores::writeAtomic(usesPath, ".tokens-used-", text);
}

base::Result<TokensFile> readTokens(const std::string& path) {
  auto data = stores::readLimited(path, kMaxTokensFileBytes);
  if (!data) return base::fail(base::Error::wrap("read the tokens file", data.error()));
  if (!*data) return TokensFile{};
  return parseTokens(**data);
}

base::Status writeTokens(const std::string& path, const std::vector<TokenEntry>& tokens) {
  if (auto st = stores::writeAtomic(path, ".tokens-", formatTokens(tokens)); !st)
    return base::fail(base::Error::wrap("write the tokens file", st.error()));
  return {};
}

base::Result<TokensFile> readTokensForService(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TokensFile{};
    return base::fail(stores::sysError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("the tokens file {} is not a regular file", path));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return base::fail(
        fmt::format("the tokens file {} may be written by other users, who could add tokens: make it "
                    "private with chmod 600 {}",
                    path, base::quoted(path)));
  return readTokens(path);
}

}  // namespace km::plus::accounts

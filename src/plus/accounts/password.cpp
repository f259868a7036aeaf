#include "plus/accounts/password.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>

#include "base/utf8.hpp"

namespace km::plus::accounts {
namespace {

bool sodiumReady() {
  // Runs once, even with several threads. sodium_init returns 1 when the library was already
  // started, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

base::Result<std::string> hashPassword(std::string_view password) {
  if (!sodiumReady()) return base::fail("password hashing is not available (libsodium failed to start)");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return base::fail("hash the password: out of memory");
  return std::string(out);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  if (!sodiumReady() || !isPasswordHash(hash)) return false;
  std::string h(hash);  // the library wants a terminated string
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

namespace {

// The value after "name=" in the hash's parameter part ("m=65536,t=2,p=1"),
// or -1.
long long parameter(std::string_view params, std::string_view name) {
  while (!params.empty()) {
    auto comma = params.find(',');
    std::string_view item = params.substr(0, comma);
    if (item.size() > name.size() + 1 && item.starts_with(name) && item[name.size()] == '=') {
      long long v = 0;
      auto digits = item.substr(name.size() + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      return ec == std::errc() && p == digits.data() + digits.size() ? v : -1;
    }
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }
  return -1;
}

}  // namespace

std::string hashProblem(std::string_view hash) {
  if (!hash.starts_with("$argon2id$") || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string_view::npos)
    return "the password is not an Argon2id hash (set it with kestrelmark-plus user add)";
  // "$argon2id$v=19$m=65536,t=2,p=1$salt$hash": a line could otherwise make
  // every sign-in of the account take gigabytes or minutes.
  std::string_view rest = hash.substr(10);
  auto dollar = rest.find('$');
  if (dollar != std::string_view::npos && rest.starts_with("v=")) rest.remove_prefix(dollar + 1);
  std::string_view params = rest.substr(0, rest.find('$'));
  long long m = parameter(params, "m"), t = parameter(params, "t"), p = parameter(params, "p");
  const long long maxM = kMaxCostFactor * (crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024);
  const long long maxT = kMaxCostFactor * crypto_pwhash_OPSLIMIT_INTERACTIVE;
  if (m < 1 || t < 1 || p < 1)
    return "the password hash has no readable cost (set it with kestrelmark-plus user add)";
  if (m > maxM || t > maxT || p > kMaxCostFactor)
    return "the password hash asks for more memory or time than a sign-in may take (set it again with "
           "kestrelmark-plus user add)";
  return "";
}

bool isPasswordHash(std::string_view hash) { return hashProblem(hash).empty(); }

std::string passwordProblem(std::string_view password) {
  // The minimum counts characters and the maximum counts bytes: 12 two-byte letters pass as 12
  // characters and 24 bytes.
  if (base::utf8::runeCount(password) < kMinPasswordChars)
    return fmt::format("the password must have at least {} characters", kMinPasswordChars);
  if (password.size() > kMaxPasswordBytes)
    return fmt::format("the password must have at most {} bytes", kMaxPasswordBytes);
  return "";
}

}  // namespace km::plus::accounts

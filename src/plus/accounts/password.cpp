/*
 * Makes and checks password hashes through libsodium, after starting the library on first use. The
 * hash string carries its own salt and cost settings, so verifying needs nothing but that string
 * and the password.
 */
#include "plus/accounts/password.hpp"

#include <fmt/format.h>
#include <sodium.h>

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

bool isPasswordHash(std::string_view hash) {
  // The strict size limit leaves room for the terminator. An embedded NUL is refused because the
  // library would read only the part before it.
  return hash.starts_with("$argon2id$") && hash.size() < crypto_pwhash_STRBYTES &&
         hash.find('\0') == std::string_view::npos;
}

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

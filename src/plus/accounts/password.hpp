#pragma once
// Password hashes: Argon2id hash strings (libsodium's crypto_pwhash_str with
// its interactive limits), the only form the users file holds.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace km::plus::accounts {

// Passwords shorter than this many characters are refused when an account is
// made; longer than kMaxPasswordBytes could never be typed at the sign-in.
inline constexpr size_t kMinPasswordChars = 12;
inline constexpr size_t kMaxPasswordBytes = 1024;

// A new hash string for `password` (random salt each time).
base::Result<std::string> hashPassword(std::string_view password);

// Whether `password` matches `hash`. The comparison is libsodium's, in
// constant time; a malformed hash never matches.
bool verifyPassword(std::string_view hash, std::string_view password);

// A stored hash may cost at most this many times what hashPassword spends
// (memory, time, lanes).
inline constexpr long long kMaxCostFactor = 4;

// Why `hash` is not usable ("" when it is): an Argon2id hash string whose
// cost is within kMaxCostFactor of ours.
std::string hashProblem(std::string_view hash);
// Whether `hash` is a usable Argon2id hash string.
bool isPasswordHash(std::string_view hash);

// Why a new password is refused ("" when it is acceptable).
std::string passwordProblem(std::string_view password);

}  // namespace km::plus::accounts

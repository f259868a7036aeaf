#pragma once
// Launch-link authentication: the private API token and the one-time launch
// code that the browser trades for it. A second use of the launch code means
// someone else may have seen it, so the token is replaced once.
#include <functional>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace km::server {

extern const base::ErrorId errBootWrong;    // "this link is not valid: ..."
extern const base::ErrorId errBootExpired;  // "this link has expired: ..."
extern const base::ErrorId errBootUsed;     // "this link was already used, ...; access has been reset: ..."

// 32 bytes from the cryptographic random source in unpadded URL-safe base64:
// 43 characters.
std::string newToken();

// Equal texts, in a time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

class Auth {
 public:
  Auth(const std::string& fixedToken, base::Time now, std::function<void(const std::string&)> onRotate,
       std::function<void()> onLate);

  // The launch code stays valid this long after start.
  static constexpr base::Duration kBootLife = 120 * base::kSecond;

  bool valid(std::string_view token) const;
  base::Result<std::string> redeem(std::string_view code, base::Time now);
  std::string token() const;
  std::string bootCode() const;

 private:
  mutable std::mutex mu;
  std::string token_;
  std::string boot;
  base::Time bootUntil;
  bool bootUsed = false;
  bool bootLate = false;
  bool rotated = false;
  std::function<void(const std::string&)> onRotate;
  std::function<void()> onLate;
};

}  // namespace km::server

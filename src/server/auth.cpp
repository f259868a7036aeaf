#include "server/auth.hpp"

#include "base/secret.hpp"

namespace km::server {

const base::ErrorId errBootWrong{
    "this link is not valid: open Kestrelmark with the link printed in its terminal window"};
const base::ErrorId errBootExpired{
    "this link has expired: open Kestrelmark with the link printed in its terminal window"};
const base::ErrorId errBootUsed{
    "this link was already used, possibly by someone else; access has been reset: use the new link printed "
    "in "
    "Kestrelmark's terminal window"};

std::string newToken() { return base::randomToken(); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the contents are compared without an early exit.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Auth::Auth(const std::string& fixedToken, base::Time now, std::function<void(const std::string&)> rotate,
           std::function<void()> late)
    : token_(fixedToken.empty() ? newToken() : fixedToken),
      boot(newToken()),
      bootUntil(now.add(kBootLife)),
      onRotate(std::move(rotate)),
      onLate(std::move(late)) {}

bool Auth::valid(std::string_view t) const {
  std::lock_guard lk(mu);
  return constantTimeEqual(t, token_);
}

std::string Auth::token() const {
  std::lock_guard lk(mu);
  return token_;
}

std::string Auth::bootCode() const {
  std::lock_guard lk(mu);
  return boot;
}

base::Result<std::string> Auth::redeem(std::string_view code, base::Time now) {
  // Copied under the lock and called after it: `mu` is not recursive, so a callback that calls
  // token() would otherwise deadlock.
  std::function<void()> callLate;
  std::function<void(const std::string&)> callRotate;
  std::string rotatedTo;
  base::Result<std::string> result = base::fail(errBootWrong);
  {
    std::lock_guard lk(mu);
    if (!constantTimeEqual(code, boot)) {
      return base::fail(errBootWrong);
    } else if (now > bootUntil) {
      // Reported once, and only if the code was never redeemed.
      if (!bootUsed && !bootLate && onLate) {
        bootLate = true;
        callLate = onLate;
      }
      result = base::fail(errBootExpired);
    } else if (bootUsed) {
      // Further reuse gets the same error but no new token.
      if (!rotated) {
        rotated = true;
        token_ = server::newToken();
        rotatedTo = token_;
        callRotate = onRotate;
      }
      result = base::fail(errBootUsed);
    } else {
      bootUsed = true;
      result = token_;
    }
  }
  if (callLate) callLate();
  if (callRotate) callRotate(rotatedTo);
  return result;
}

}  // namespace km::server

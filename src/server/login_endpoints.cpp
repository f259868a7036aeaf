// Network mode's sign-in and sign-out endpoints.
#include <fmt/format.h>

#include "base/text.hpp"
#include "server/auth.hpp"
#include "server/auth_endpoints.hpp"
#include "server/login.hpp"
#include "server/respond.hpp"

namespace km::server {

namespace {

constexpr uint64_t kLoginBodyLimit = 4096;
// Used twice: once for receiving the body and again, from a fresh start, for checking the
// password.
constexpr auto kLoginTime = std::chrono::seconds(10);

bool validUserName(std::string_view u) {
  if (u.empty() || u.size() > 64) return false;
  // Accepts printable ASCII without the space, so names with control characters or non-ASCII bytes
  // are refused before they reach a counter key or the log.
  for (char c : u)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

}  // namespace

void AuthEndpoints::handleLogin(http::ResponseWriter& w, http::Request& r) {
  // A page of another site must not be able to make a browser sign in (or
  // count failures against its address): the same origin rules as every other
  // route, and a JSON body, which a plain form cannot send.
  if (originGuard_ && !originGuard_(w, r)) return;
  if (!r.header("Content-Type").starts_with("application/json")) {
    writeError(w, 415, "request body must be application/json");
    return;
  }
  r.setBodyDeadline(std::chrono::steady_clock::now() + kLoginTime);
  auto body = decodeJSON(w, r, kLoginBodyLimit);
  if (!body) return;
  std::string username, password;
  static const boost::json::object empty;
  const boost::json::object* o = body->is_null() ? &empty : body->if_object();
  if (!o || !readString(*o, "username", username) || !readString(*o, "password", password)) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  std::string user = base::asciiLower(base::trimSpace(username));
  if (!validUserName(user) || password.empty() || password.size() > 1024) {
    writeError(w, 400, "enter your username and password");
    return;
  }
  std::string from = clientAddress(r.remoteAddr());
  Logins::Keys keys = Logins::keysFor(user, addressKey(r.remoteAddr()));
  base::Time started = now_();
  auto attempt = logins_->countAttempt(keys, started);
  auto stamp = logins_->stampOf(user);
  std::string who = stamp ? user : "(unknown account)";
  if (attempt.full) {
    log_.warn("sign-in refused: the record of failed sign-ins is full", {{"user", who}, {"from", from}});
    writeError(w, 503, "The server is busy signing people in. Try again in a moment.");
    return;
  }
  if (attempt.blockedUntil) {
    // Told once per block: a flood of refused attempts must not crowd the
    // bounded activity record out.
    if (attempt.firstRefused) {
      log_.warn("sign-in refused: too many failures", {{"user", who}, {"from", from}});
      tell_(who, edition::activity::kSignInFailed, from);
    } else {
      log_.debug("sign-in refused: too many failures", {{"user", who}, {"from", from}});
    }
    base::Duration left = *attempt.blockedUntil - started.unixNanos();
    w.header().set("Retry-After", std::to_string(left / base::kSecond + 1));
    writeError(w, 429,
               fmt::format("Too many failed sign-ins. Try again in {} minutes.", left / base::kMinute + 1));
    return;
  }
  base::Context ctx = r.ctx().withTimeout(kLoginTime);
  auto busy = [&] {
    logins_->giveBack(keys);
    writeError(w, 503, "The server is busy signing people in. Try again in a moment.");
  };
  // The account is being guessed at from elsewhere: its owner still gets in,
  // only later.
  if (attempt.slowdown > 0 && ctx.waitFor(std::chrono::nanoseconds(attempt.slowdown))) {
    busy();
    return;
  }
  auto turn = turns_.take(ctx, keys.address, attempt.addressFailures);
  if (!turn) {
    busy();
    return;
  }
  auto checked = authenticate_(ctx, user, password);
  if (!checked) {
    const base::Error& err = checked.error();
    if (base::is(err, base::errDeadlineExceeded) || base::is(err, base::errCanceled) || ctx.done()) {
      logins_->giveBack(keys);
      writeError(w, 503, "The server is busy signing people in. Try again in a moment.");
      return;
    }
    log_.warn("sign-in failed", {{"user", who}, {"from", from}});
    tell_(who, edition::activity::kSignInFailed, from);
    writeError(w, 401, "Wrong username or password.");
    return;
  }
  logins_->giveBack(keys);
  std::string token = newToken();
  if (!logins_->add(token, user, stamp.value_or(""), now_())) {
    writeError(w, 503, "too many people are signed in; try again later");
    return;
  }
  log_.info("signed in", {{"user", user}, {"from", from}});
  tell_(user, edition::activity::kSignIn, from);
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("token", token);
    j.member("user", user);
    j.endObject();
  });
}

void AuthEndpoints::handleLogout(http::ResponseWriter& w, http::Request& r) {
  if (!logins_) {
    writeError(w, 404, "no such endpoint");
    return;
  }
  std::string_view token = r.header("Authorization");
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  std::string user = logins_->remove(token);
  log_.info("signed out", {{"user", user}, {"from", clientAddress(r.remoteAddr())}});
  if (!user.empty()) tell_(user, edition::activity::kSignOut, clientAddress(r.remoteAddr()));
  w.header().set("Content-Length", "0");
  w.writeHeader(204);
}

}  // namespace km::server

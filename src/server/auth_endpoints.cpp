// The sign-in mode, the launch link's redemption and the routes of signing in and out.
#include "server/auth_endpoints.hpp"

#include "server/respond.hpp"

namespace km::server {

void AuthEndpoints::handleAuthInfo(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("edition", edition_.name);
    j.member("mode", logins_ ? "login" : "link");
    j.endObject();
  });
}

void AuthEndpoints::handleSession(http::ResponseWriter& w, http::Request& r) {
  r.setBodyDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto body = decodeJSON(w, r, 1024);
  if (!body) return;
  std::string boot;
  if (!body->is_null()) {
    if (!body->is_object() || !readString(body->as_object(), "boot", boot)) {
      writeError(w, 400, "invalid JSON body");
      return;
    }
  }
  auto token = auth_.redeem(boot, now_());
  if (!token) {
    if (base::is(token.error(), errBootUsed))
      log_.error(
          "the launch link was redeemed twice; the session token was rotated. If you did not open "
          "Kestrelmark "
          "twice, another user on this machine may have tried to take over the session");
    writeError(w, 401, token.error().message());
    return;
  }
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("token", *token);
    j.endObject();
  });
}

void AuthEndpoints::routes(Router& outer, OriginGuard originGuard) {
  originGuard_ = std::move(originGuard);
  outer.handle("GET /api/auth", [this](http::ResponseWriter& w, http::Request& r) { handleAuthInfo(w, r); });
  if (logins_)
    outer.handle("POST /api/login", [this](http::ResponseWriter& w, http::Request& r) { handleLogin(w, r); });
  else
    outer.handle("POST /api/session",
                 [this](http::ResponseWriter& w, http::Request& r) { handleSession(w, r); });
}

void AuthEndpoints::logoutRoute(Router& api) {
  api.handle("POST /api/logout", [this](http::ResponseWriter& w, http::Request& r) { handleLogout(w, r); });
}

}  // namespace km::server

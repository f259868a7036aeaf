// The two routes a browser reaches before it has the API token.
#include "server/respond.hpp"
#include "server/server.hpp"

namespace km::server {

void Server::handleAuthInfo(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("edition", edition.name);
    j.member("mode", logins ? "login" : "link");
    j.endObject();
  });
}

void Server::handleSession(http::ResponseWriter& w, http::Request& r) {
  // The ten seconds start before decodeJSON reads the body, so they cover the whole read of at
  // most 1024 bytes.
  r.setBodyDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto body = decodeJSON(w, r, 1024);
  if (!body) return;
  std::string boot;
  // A body of JSON null passes with an empty boot code, which auth.redeem then judges like another
  // code. A non-object, or an object readString refuses, gets 400 before a code is redeemed.
  if (!body->is_null()) {
    if (!body->is_object() || !readString(body->as_object(), "boot", boot)) {
      writeError(w, 400, "invalid JSON body");
      return;
    }
  }
  auto token = auth.redeem(boot, now());
  if (!token) {
    // Every refusal is answered with 401 and its own text; only a second use of the code is also
    // logged, because it may mean that somebody else redeemed it.
    if (base::is(token.error(), errBootUsed))
      log.error(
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

void Server::authRoutes(Router& outer) {
  outer.handle("GET /api/auth", [this](http::ResponseWriter& w, http::Request& r) { handleAuthInfo(w, r); });
  // The choice is made once, at registration, so logins must be set before the routes are built.
  if (logins)
    outer.handle("POST /api/login", [this](http::ResponseWriter& w, http::Request& r) { handleLogin(w, r); });
  else
    outer.handle("POST /api/session",
                 [this](http::ResponseWriter& w, http::Request& r) { handleSession(w, r); });
}

}  // namespace km::server

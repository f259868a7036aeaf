// The sign-in mode, the launch link's redemption and the routes of signing in and out.
#include "server/auth_endpoints.hpp"

#include "server/respond.hpp"

namespace km::server {

void AuthEndpoints::handleAuthInfo(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("edition", edition_.name);
    // The presence of `logins_` decides the mode, here and in routes, so the answer matches the
    // sign-in route registered.
    j.member("mode", logins_ ? "login" : "link");
    j.endObject();
  });
}

void AuthEndpoints::handleSession(http::ResponseWriter& w, http::Request& r) {
  // The body has ten seconds to arrive, so a slow client cannot hold the handler indefinitely; the
  // call below also limits it to 1024.
  r.setBodyDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto body = decodeJSON(w, r, 1024);
  if (!body) return;
  std::string boot;
  // A null body leaves `boot` empty, which redeem rejects with errBootWrong since the length
  // differs from the 43-character code's.
  if (!body->is_null()) {
    if (!body->is_object() || !readString(body->as_object(), "boot", boot)) {
      writeError(w, 400, "invalid JSON body");
      return;
    }
  }
  auto token = auth_.redeem(boot, now_());
  if (!token) {
    // Only reuse is logged as an error here; a wrong or expired code just gets the 401.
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
  outer.handle("GET /api/auth",
               {.summary = "How this program is signed in to: desktop link or network sign-in",
                .answers = {{200, "the edition and the mode",
                             R"json({"type":"object","required":["edition","mode"],"properties":{
                             "edition":{"type":"string"},"mode":{"enum":["link","login"]}}})json"}},
                .open = true},
               [this](http::ResponseWriter& w, http::Request& r) { handleAuthInfo(w, r); });
  if (logins_)
    outer.handle(
        "POST /api/login",
        {.summary = "Signs in with an account of the service; gives a session token",
         .body = {{"the account", R"json({"type":"object","required":["username","password"],"properties":{
                             "username":{"type":"string","minLength":1,"maxLength":64},
                             "password":{"type":"string","minLength":1,"maxLength":1024}}})json",
                   "application/json", true}},
         .answers = {{200, "signed in: send the token as \"Authorization: Bearer <token>\"",
                      R"json({"type":"object","required":["token","user"],"properties":{
                               "token":{"type":"string"},"user":{"type":"string"}}})json"},
                     errorAnswer(400, "enter your username and password"),
                     errorAnswer(401, "Wrong username or password."),
                     errorAnswer(403, "cross-origin request refused"),
                     errorAnswer(413, "request body too large"),
                     errorAnswer(415, "request body must be application/json"),
                     errorAnswer(429, "too many failed sign-ins (Retry-After)"),
                     errorAnswer(503, "the server is busy, or too many people are signed in")},
         .open = true},
        [this](http::ResponseWriter& w, http::Request& r) { handleLogin(w, r); });
  else
    outer.handle(
        "POST /api/session",
        {.summary = "Trades the one-time launch code of the browser link for the private token",
         .body = {{"the launch code",
                   R"json({"type":"object","properties":{"boot":{"type":"string"}}})json"}},
         .answers =
             {{200, "the private token",
               R"json({"type":"object","required":["token"],"properties":{"token":{"type":"string"}}})json"},
              errorAnswer(400, "invalid JSON body"),
              errorAnswer(401, "the link is not valid, has expired or was used before"),
              errorAnswer(413, "request body too large")},
         .open = true},
        [this](http::ResponseWriter& w, http::Request& r) { handleSession(w, r); });
}

void AuthEndpoints::logoutRoute(Router& api) {
  api.handle("POST /api/logout",
             {.summary = "Ends this sign-in session (network mode)",
              .answers = {{204, "signed out"}, errorAnswer(404, "no such endpoint (desktop mode)")}},
             [this](http::ResponseWriter& w, http::Request& r) { handleLogout(w, r); });
}

}  // namespace km::server

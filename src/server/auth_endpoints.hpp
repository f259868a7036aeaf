#pragma once
// The routes of signing in and out: the sign-in mode, redeeming the launch
// link (link mode), and network mode's sign-in and sign-out.
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "edition/edition.hpp"
#include "log/logger.hpp"
#include "server/activity.hpp"
#include "server/auth.hpp"
#include "server/http.hpp"
#include "server/login.hpp"
#include "server/router.hpp"
#include "server/sign_in_turns.hpp"

namespace km::server {

class AuthEndpoints {
 public:
  using Authenticate =
      std::function<base::Status(const base::Context&, const std::string&, const std::string&)>;

  // `logins` and `authenticate` are network mode's (null and empty in link
  // mode).
  AuthEndpoints(Auth& auth, Logins* logins, Authenticate authenticate, const edition::Edition& edition,
                std::function<base::Time()> now, const log::Logger& log)
      : auth_(auth),
        logins_(logins),
        authenticate_(std::move(authenticate)),
        edition_(edition),
        now_(std::move(now)),
        log_(log),
        tell_(edition.ext.get()) {}

  // Refuses a request from another site (it has answered then).
  using OriginGuard = std::function<bool(http::ResponseWriter&, const http::Request&)>;

  // The routes a browser reaches before it has shown a token; the sign-in
  // passes `originGuard` first.
  void routes(Router& outer, OriginGuard originGuard);
  // POST /api/logout, behind the token guard.
  void logoutRoute(Router& api);

 private:
  void handleAuthInfo(http::ResponseWriter& w, http::Request& r);
  void handleSession(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);

  Auth& auth_;
  Logins* logins_;
  Authenticate authenticate_;
  OriginGuard originGuard_;
  SignInTurns turns_;
  const edition::Edition& edition_;
  std::function<base::Time()> now_;
  const log::Logger& log_;
  ActivityTeller tell_;
};

}  // namespace km::server

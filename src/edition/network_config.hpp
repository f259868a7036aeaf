#pragma once
// How an edition serves users on the network: its listener, the hosts it is
// reached at, and the accounts users sign in with.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "server/http/listener.hpp"
#include "server/http/request.hpp"
#include "server/http/response_writer.hpp"

namespace km::edition {

// A listening socket, and its TLS: the context made from a PEM certificate
// chain and key.
using server::http::Listener;
using server::http::TlsContext;
using server::http::tlsServerContext;

// Sign-in lockouts cleared by an administrator.
struct Unlocks {
  bool all = false;
  std::vector<std::string> users;  // lower case
};

// What an extension says of a bearer token that is no sign-in session.
struct TokenCheck {
  // The account the token acts as; empty when it is refused.
  std::string user;
  // When refused: the status (401 or 403) and the text of the JSON error.
  int status = 0;
  std::string error;
};

struct NetworkConfig {
  // Where to serve; the extension opens it (with or without TLS).
  server::http::Listener listener;
  // The address users open, printed at start.
  std::string url;
  // The accepted Host header values; each also gives the accepted origin
  // "https://" + host.
  std::vector<std::string> hosts;
  // Checks a sign-in.
  std::function<base::Status(const base::Context& ctx, const std::string& user, const std::string& password)>
      authenticate;
  // The account's current stamp, or nothing when the account is not known. A
  // changed stamp ends the account's sign-in sessions.
  std::function<std::optional<std::string>(const std::string& user)> stamp;
  // The sign-in lockouts an administrator cleared since the last call (all of
  // them, or those of some accounts); asked before each sign-in attempt is
  // counted. Empty: none are ever cleared.
  std::function<Unlocks()> unlocks;
  // Checks a bearer token that is no sign-in session (an API token made for
  // scripts) for this request: nothing when it is not one of the extension's
  // (the request is then not signed in). Empty: sessions only. Asked for
  // every such request: it must be quick and not call back into the server.
  std::function<std::optional<TokenCheck>(std::string_view token, const server::http::Request& r)> apiToken;
  // The certificate is self-signed: no Strict-Transport-Security header.
  bool selfSigned = false;
  // The only vCenter servers users may connect to; empty means any.
  std::vector<std::string> servers;
  // The certificates the administrator trusts for every user: the
  // fingerprint listed for a server key (as serverKey gives it), or "" when
  // the server is not listed. No user can trust another certificate for a
  // listed server; one a user confirms for an unlisted server holds for that
  // connection only. Empty: no list.
  std::function<base::Result<std::string>(const std::string& serverKey)> trusted;
  // Longest life of a sign-in session; zero or less means 12 hours.
  base::Duration sessionTTL = 0;
  // Longest idle time of a sign-in session; zero or less means 1 hour.
  base::Duration idleTTL = 0;
  // Wraps the whole API inside the token guard, or none.
  std::function<server::http::Handler(server::http::Handler)> guard;
};

}  // namespace km::edition

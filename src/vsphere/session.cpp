#include "vsphere/session.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/input_error.hpp"
#include "base/text.hpp"
#include "vsphere/xml.hpp"

namespace km::vsphere {

// Atomic because ping threads read it before each wait; a new value applies from the next wait on.
std::atomic<base::Duration> Session::keepAliveInterval{5 * base::kMinute};

// Rewrites only a NotAuthenticated fault and keeps the original as its cause. The message is built
// before err is moved away.
base::Error sessionExpired(base::Error err) {
  if (const Fault* f = faultOf(err, "NotAuthenticated")) {
    (void)f;
    std::string text = std::string(errSessionExpired.text) + ": " + err.message();
    return base::Error::withId(errSessionExpired, std::move(text)).causedBy(std::move(err));
  }
  return err;
}

base::Result<std::shared_ptr<Session>> connect(const base::Context& ctx, std::string_view server,
                                               std::string_view username, std::string_view password,
                                               std::string_view fingerprint) {
  auto ep = parseServer(server);
  if (!ep) return base::fail(ep.error());
  if (username.empty() || username.size() > 256) return base::fail("username is required");
  auto pin = parseFingerprint(fingerprint);
  if (!pin) return base::fail(pin.error());

  auto client = std::make_shared<Client>(*ep, *pin);
  auto sc = client->retrieveServiceContent(ctx);
  if (!sc) return base::fail(base::Error::wrap("connect to " + ep->host, redactURLError(sc.error())));
  client->setContent(*sc);

  std::shared_ptr<Session> s(new Session());
  s->client_ = client;
  s->server_ = ep->host;
  s->username_ = std::string(username);

  std::string body = "<Login xmlns=\"urn:vim25\">" + morefXML("_this", sc->sessionManager) + "<userName>" +
                     xml::escape(username) + "</userName><password>" + xml::escape(password) +
                     "</password><locale>en_US</locale></Login>";
  auto r = client->call(ctx, body);
  if (!r) {
    s->stopPing();
    client->closeIdleConnections();
    // The server's own words for a refused sign-in ("Login failure",
    // "Cannot complete login due to an incorrect user name or password") vary
    // by version; the fault stays in the chain for whoever tests it.
    if (isFault(r.error(), "InvalidLogin"))
      return base::fail(base::Error::withCause(
          fmt::format("The user name or password was not accepted by {}.", ep->host), r.error()));
    return base::fail(base::Error::wrap("log in to " + ep->host + " as " + std::string(username),
                                        redactURLError(r.error())));
  }
  s->startKeepAlive();
  return s;
}

void Session::startKeepAlive() {
  base::Context ctx = pingCtx_;
  // The thread holds the client weakly and takes no pointer to the Session, so it keeps neither
  // alive while it waits.
  std::weak_ptr<Client> weak = client_;
  ping_ = std::thread([ctx, weak] {
    for (;;) {
      if (ctx.waitFor(std::chrono::nanoseconds(keepAliveInterval.load()))) return;
      auto c = weak.lock();
      if (!c) return;
      // Failures other than a lost login are ignored, and the next interval tries again.
      auto r =
          c->call(ctx.withTimeout(std::chrono::seconds(60)),
                  "<CurrentTime xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
                  "</CurrentTime>");
      // The server dropped the session: nothing left to keep alive.
      if (!r && isFault(r.error(), "NotAuthenticated")) return;
    }
  });
}

void Session::stopPing() {
  // Cancelling comes first, or the join would wait on a loop that keeps running. The joinable
  // check allows repeated calls, as when the destructor follows logout().
  pingCtx_.cancel();
  std::lock_guard lk(pingMu_);
  if (ping_.joinable()) ping_.join();
}

Session::~Session() { stopPing(); }

base::Status Session::logout(const base::Context& ctx) {
  // The pings end before the session does, so none is sent after Logout.
  stopPing();
  auto r = client_->call(ctx, "<Logout xmlns=\"urn:vim25\">" +
                                  morefXML("_this", client_->content().sessionManager) + "</Logout>");
  client_->closeIdleConnections();
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::shared_ptr<Session>> open(const base::Context& ctx, std::string_view server,
                                            std::string_view username, std::string_view password,
                                            std::string_view fingerprint) {
  auto input = [](const base::Error& e) { return base::fail(base::inputError(e)); };
  if (auto ep = parseServer(server); !ep) return input(ep.error());
  const std::string_view user = base::trimSpace(username);
  if (user.empty()) return input(base::Error("username is required"));
  if (auto fp = parseFingerprint(fingerprint); !fp) return input(fp.error());
  // Passes on the trimmed user name; the password goes through exactly as given.
  return connect(ctx, server, user, password, fingerprint);
}

}  // namespace km::vsphere

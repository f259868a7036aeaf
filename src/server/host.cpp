#include "server/host.hpp"

#include "server/edition_session.hpp"
#include "server/respond.hpp"

namespace km::server {

base::Result<edition::SessionPtr> ServerHost::connect(const base::Context& ctx,
                                                      const edition::Credentials& credentials) {
  // An extension's connects on a user's behalf keep to the allowed servers
  // of network mode, as the connect form does.
  if (auto allowed = rules_.serverAllowed(credentials.server); !allowed) return base::fail(allowed.error());
  // Without a fingerprint, a certificate the user already trusted for this
  // server (in the connect form) is trusted here too.
  if (credentials.fingerprint.empty() && pinned_) {
    edition::Credentials withPin = credentials;
    withPin.fingerprint = pinned_(credentials.server);
    return openEditionSession(ctx, withPin, log_);
  }
  return openEditionSession(ctx, credentials, log_);
}

std::optional<inventory::Inventory> ServerHost::decodeScan(edition::ResponseWriter& w, edition::Request& r) {
  return imports_.decodeScan(w, r);
}

edition::InventoryPtr ServerHost::inventory() const { return reports_.inventory(); }

edition::ReportPtr ServerHost::report() const { return reports_.shown().report; }

base::Status ServerHost::load(edition::InventoryPtr inventory) {
  if (!inventory) return base::fail("no inventory to load");
  live_.load(std::move(inventory), nullptr);
  return {};
}

const log::Logger& ServerHost::log() const { return log_; }

bool ServerHost::notBusy(edition::ResponseWriter& w) const { return live_.notBusy(w); }

bool ServerHost::rebuild() { return reports_.rebuild(); }

std::optional<std::function<void()>> ServerHost::tryBusy() {
  if (!live_.tryBusy()) return std::nullopt;
  return std::function<void()>([&live = live_] { live.endBusy(); });
}

void ServerHost::writeConnectError(edition::ResponseWriter& w, const base::Error& err) {
  rules_.writeConnectError(w, err);
}

void ServerHost::writeError(edition::ResponseWriter& w, int status, std::string_view message) {
  server::writeError(w, status, message);
}

void ServerHost::writeJSON(edition::ResponseWriter& w, int status, const edition::JsonValue& value) {
  server::writeJSON(w, status, value);
}

void ServerHost::writeState(edition::ResponseWriter& w, edition::Request& r) { state_.write(w, r); }

}  // namespace km::server

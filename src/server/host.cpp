#include "server/host.hpp"

#include "server/edition_session.hpp"
#include "server/jobs.hpp"
#include "server/respond.hpp"
#include "vsphere/trust.hpp"

namespace km::server {

base::Result<edition::SessionPtr> ServerHost::connect(const base::Context& ctx,
                                                      const edition::Credentials& credentials) {
  // An extension's connects on a user's behalf keep to the allowed servers
  // of network mode, as the connect form does.
  if (auto allowed = rules_.serverAllowed(credentials.server); !allowed) return base::fail(allowed.error());
  auto key = serverKey(credentials.server);
  if (!key) return openEditionSession(ctx, credentials, log_);  // which names the bad server
  // A certificate the user already trusted for this server (in the connect
  // form) is trusted here too; one the administrator lists always wins.
  edition::Credentials withPin = credentials;
  if (std::string trusted = trust_.trusted(*key);
      !trusted.empty() && (credentials.fingerprint.empty() || trust_.listedFor(*key)))
    withPin.fingerprint = trusted;
  return openEditionSession(ctx, withPin, log_);
}

base::Result<edition::SessionPtr> ServerHost::connectFor(const base::Context& ctx,
                                                         const edition::Credentials& credentials,
                                                         const std::string& user) {
  if (auto allowed = rules_.serverAllowed(credentials.server); !allowed) return base::fail(allowed.error());
  auto key = serverKey(credentials.server);
  if (!key) return openEditionSession(ctx, credentials, log_);
  auto fp = vsphere::parseFingerprint(credentials.fingerprint);
  if (!fp) return openEditionSession(ctx, credentials, log_);
  edition::Credentials withPin = credentials;
  withPin.fingerprint = trust_.pinFor(user, *key, *fp);
  auto s = openEditionSession(ctx, withPin, log_);
  if (!s) return base::fail(trust_.refused(user, *key, s.error()));
  return s;
}

base::Error ServerHost::refused(const std::string& user, const std::string& server, base::Error err) {
  auto key = serverKey(server);
  return key ? trust_.refused(user, *key, std::move(err)) : err;
}

std::string ServerHost::plainReason(const base::Error& err) const { return server::plainReason(err); }

edition::JsonValue ServerHost::certificate(const base::Error& err) const {
  if (!base::as<vsphere::UntrustedCertError>(err)) return {};
  return [this, err](base::JsonWriter& j) { rules_.writeCertificate(j, err); };
}

std::optional<inventory::Inventory> ServerHost::decodeScan(edition::ResponseWriter& w, edition::Request& r) {
  return imports_.decodeScan(w, r);
}

bool ServerHost::roomToKeep(edition::ResponseWriter& w, std::string_view doing, std::string_view it) const {
  return imports_.roomToKeep(w, doing, it);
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

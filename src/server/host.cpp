#include "server/host.hpp"

#include "server/edition_session.hpp"
#include "server/respond.hpp"
#include "server/server.hpp"

namespace km::server {

base::Result<edition::SessionPtr> ServerHost::connect(const base::Context& ctx,
                                                      const edition::Credentials& credentials) {
  // An extension's connects on a user's behalf keep to the allowed servers
  // of network mode, as the connect form does.
  if (auto allowed = s_.serverAllowed(credentials.server); !allowed) return base::fail(allowed.error());
  return openEditionSession(ctx, credentials, s_.log);
}

std::optional<inventory::Inventory> ServerHost::decodeScan(edition::ResponseWriter& w, edition::Request& r) {
  return s_.decodeScan(w, r);
}

edition::InventoryPtr ServerHost::inventory() const { return s_.reports().inventory(); }

edition::ReportPtr ServerHost::report() const { return s_.reports().shown().report; }

base::Status ServerHost::load(edition::InventoryPtr inventory) {
  if (!inventory) return base::fail("no inventory to load");
  s_.live().load(std::move(inventory), nullptr);
  return {};
}

const log::Logger& ServerHost::log() const { return s_.log; }

bool ServerHost::notBusy(edition::ResponseWriter& w) const { return s_.live().notBusy(w); }

bool ServerHost::rebuild() { return s_.reports().rebuild(); }

std::optional<std::function<void()>> ServerHost::tryBusy() {
  if (!s_.live().tryBusy()) return std::nullopt;
  return std::function<void()>([&live = s_.live()] { live.endBusy(); });
}

void ServerHost::writeConnectError(edition::ResponseWriter& w, const base::Error& err) {
  s_.writeConnectError(w, err);
}

void ServerHost::writeError(edition::ResponseWriter& w, int status, std::string_view message) {
  server::writeError(w, status, message);
}

void ServerHost::writeJSON(edition::ResponseWriter& w, int status, const edition::JsonValue& value) {
  server::writeJSON(w, status, value);
}

void ServerHost::writeState(edition::ResponseWriter& w, edition::Request& r) { s_.handleState(w, r); }

}  // namespace km::server

#pragma once
// The server as an extension's routes see it (edition::Host).
#include "edition/host.hpp"

namespace km::server {

class Server;

class ServerHost final : public edition::Host {
 public:
  explicit ServerHost(Server& server) : s_(server) {}

  base::Result<edition::SessionPtr> connect(const base::Context& ctx,
                                            const edition::Credentials& credentials) override;
  std::optional<inventory::Inventory> decodeScan(edition::ResponseWriter& w, edition::Request& r) override;
  edition::InventoryPtr inventory() const override;
  edition::ReportPtr report() const override;
  base::Status load(edition::InventoryPtr inventory) override;
  const log::Logger& log() const override;
  bool notBusy(edition::ResponseWriter& w) const override;
  bool rebuild() override;
  std::optional<std::function<void()>> tryBusy() override;
  void writeConnectError(edition::ResponseWriter& w, const base::Error& err) override;
  void writeError(edition::ResponseWriter& w, int status, std::string_view message) override;
  void writeJSON(edition::ResponseWriter& w, int status, const edition::JsonValue& value) override;
  void writeState(edition::ResponseWriter& w, edition::Request& r) override;

 private:
  Server& s_;
};

}  // namespace km::server

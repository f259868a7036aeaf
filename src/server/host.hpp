#pragma once
// The server as an extension's routes see it (edition::Host): the public face
// of the report state, the live scan, the scan-file reader, the connect rules
// and the state answer.
#include <functional>
#include <string>

#include "edition/host.hpp"
#include "log/logger.hpp"
#include "server/certificate_trust.hpp"
#include "server/connect_rules.hpp"
#include "server/imports.hpp"
#include "server/live_scan.hpp"
#include "server/report_state.hpp"
#include "server/state_answer.hpp"

namespace km::server {

class ServerHost final : public edition::Host {
 public:
  ServerHost(ReportState& reports, LiveScan& live, ImportEndpoints& imports, const ConnectRules& rules,
             const StateAnswer& state, CertificateTrust& trust, const log::Logger& log)
      : reports_(reports),
        live_(live),
        imports_(imports),
        rules_(rules),
        state_(state),
        trust_(trust),
        log_(log) {}

  base::Result<edition::SessionPtr> connect(const base::Context& ctx,
                                            const edition::Credentials& credentials) override;
  base::Result<edition::SessionPtr> connectFor(const base::Context& ctx,
                                               const edition::Credentials& credentials,
                                               const std::string& user) override;
  base::Error refused(const std::string& user, const std::string& server, base::Error err) override;
  std::string plainReason(const base::Error& err) const override;
  edition::JsonValue certificate(const base::Error& err) const override;
  std::optional<inventory::Inventory> decodeScan(edition::ResponseWriter& w, edition::Request& r) override;
  bool roomToKeep(edition::ResponseWriter& w, std::string_view doing, std::string_view it) const override;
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
  ReportState& reports_;
  LiveScan& live_;
  ImportEndpoints& imports_;
  const ConnectRules& rules_;
  const StateAnswer& state_;
  CertificateTrust& trust_;
  const log::Logger& log_;
};

}  // namespace km::server

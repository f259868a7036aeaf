#pragma once
// One feature of the Plus edition. The edition's one Extension value holds
// every feature and forwards each hook of the core to each of them; a
// feature overrides only the hooks it needs, every other one does nothing.
//
// routes, scripts, state and keepRunning run on request tasks or the idle
// watcher, concurrently with each other; combine, combinedReport, augment and
// reset run one at a time under the server's build lock. A feature guards
// its own state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/time.hpp"
#include "edition/edition.hpp"
#include "inventory/records.hpp"
#include "log/logger.hpp"
#include "report/model.hpp"

namespace km::plus {

class Feature {
 public:
  virtual ~Feature() = default;

  // The feature's short name: its member of the state answer's "ext" object
  // and its routes' folder, /api/plus/<name>/.
  virtual std::string_view name() const = 0;

  // Adds the feature's command-line flags, parsed and listed with the core's.
  virtual void flags(base::FlagSet& /*flags*/) {}
  // Sub-commands ("kestrelmark-plus <command> ...").
  virtual std::vector<edition::Command> commands() { return {}; }
  // Adds API routes under /api/plus/<name>/; called once.
  virtual void routes(edition::Router& /*router*/, edition::Host& /*host*/) {}
  // Client scripts, by file name in src/plus/web ("history.js").
  virtual std::vector<std::string> scripts() { return {}; }
  // The feature's member of "ext" in the state answer; empty: none.
  virtual edition::JsonValue state() { return {}; }

  // Adds to a report just built from `inventory`.
  virtual void augment(report::Report& /*report*/, const inventory::Inventory& /*inventory*/) {}
  // The report was cleared.
  virtual void reset() {}
  // The inventory to show instead of the loaded one, or null.
  virtual edition::InventoryPtr combine(const edition::InventoryPtr& /*inventory*/) { return nullptr; }
  // The report of an inventory that combine gave, or null for the core's own.
  virtual std::shared_ptr<report::Report> combinedReport(const edition::InventoryPtr& /*inventory*/,
                                                         const base::Time& /*asOf*/) {
    return nullptr;
  }
  // A refresh of the live connection by `user`: it collected, before its
  // result is loaded (`failed` null), or it failed; true when the feature
  // shows that failure in the report.
  virtual bool rescan(const base::Context& /*ctx*/, const std::string& /*user*/,
                      const base::Error* /*failed*/) {
    return false;
  }
  // The last step of shutdown.
  virtual void close(const base::Context& /*ctx*/) {}
  // Asked at every idle tick; true keeps the program running.
  virtual bool keepRunning() { return false; }
  // Network mode: a configuration, or nothing to stay in link mode. Every
  // feature is asked once at start-up, in either mode, and may check its
  // flags here; the first configuration given is served.
  virtual base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger& /*logger*/) {
    return std::nullopt;
  }
  // What network mode does, for the usage; empty: this feature offers none.
  virtual std::string networkSummary() { return {}; }
};

using FeaturePtr = std::unique_ptr<Feature>;

}  // namespace km::plus

#pragma once
// What an edition adds to the core. The core holds one Extension and asks it,
// at each place of use (with dynamic_cast), whether it also offers one of the
// optional interfaces below; it calls nothing when there is no extension.
//
// routes, state, scripts and keepRunning run on request tasks or the idle
// watcher, concurrently; combine, combinedReport, augment and reset run one at
// a time under the server's build lock. An extension guards its own state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/time.hpp"
#include "edition/command.hpp"
#include "edition/host.hpp"
#include "edition/network_config.hpp"
#include "edition/session.hpp"
#include "inventory/records.hpp"
#include "log/logger.hpp"
#include "report/model.hpp"
#include "server/http/file_system.hpp"
#include "server/router.hpp"

namespace km::edition {

using server::Router;
// A route's description, given with it (server/endpoint.hpp).
using server::Answer;
using server::Body;
using server::Endpoint;
using server::errorAnswer;
using server::Parameter;
using server::schemaRef;
using server::http::Files;

class Extension {
 public:
  virtual ~Extension() = default;
  // Files served under "/ext/" (GET and HEAD), or none.
  virtual Files assets() = 0;
  // Adds to a report just built from `inventory`, before it becomes current.
  virtual void augment(report::Report& report, const inventory::Inventory& inventory) = 0;
  // The report was cleared: drop what was kept for it.
  virtual void reset() = 0;
  // Adds API routes (behind the origin and token guards); called once.
  virtual void routes(Router& router, Host& host) = 0;
  // Client scripts under "/ext/", loaded by the page.
  virtual std::vector<std::string> scripts() = 0;
  // Sent as "ext" in the state answer; an empty function sends nothing.
  virtual JsonValue state() = 0;
};

using ExtensionPtr = std::shared_ptr<Extension>;

// Adds command-line flags, parsed and listed with the core's.
class Flagger {
 public:
  virtual ~Flagger() = default;
  virtual void flags(base::FlagSet& flags) = 0;
};

// Offers sub-commands: a first argument naming one runs it instead of the
// program.
class Commander {
 public:
  virtual ~Commander() = default;
  virtual std::vector<Command> commands() = 0;
};

// Serves users on the network instead of the loopback link.
class Network {
 public:
  virtual ~Network() = default;
  // A configuration switches to network mode; nothing keeps link mode; an
  // error ends the run.
  virtual base::Result<std::optional<NetworkConfig>> networkMode(const log::Logger& logger) = 0;
  // What network mode does and the flag that turns it on, a few words for the
  // first line of the program's usage; empty: the usage does not mention it.
  virtual std::string networkSummary() { return {}; }
};

// Shows another inventory than the one loaded (several sources in one).
class Combiner {
 public:
  virtual ~Combiner() = default;
  // The inventory to show instead, or none.
  virtual InventoryPtr combine(const InventoryPtr& inventory) = 0;
};

class ReportCombiner : public Combiner {
 public:
  // The report of a combined inventory, or none for the core's own build.
  virtual std::shared_ptr<report::Report> combinedReport(const InventoryPtr& inventory,
                                                         const base::Time& asOf) = 0;
};

// Told at a refresh of the live connection by `user` ("" in link mode), to
// rescan what else the report shows: after the live connection collected,
// before its result is loaded (`failed` null), or after its own scan failed
// with `failed`. Gives true when the extension shows that failure in the
// report, which then stays with the live connection's last data: the refresh
// answers with the state instead of the error.
class Rescanner {
 public:
  virtual ~Rescanner() = default;
  virtual bool rescan(const base::Context& ctx, const std::string& user, const base::Error* failed) = 0;
};

// The last step of shutdown.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void close(const base::Context& ctx) = 0;
};

// The names of what the core tells an ActivityListener.
namespace activity {
inline constexpr std::string_view kSignIn = "sign-in";
inline constexpr std::string_view kSignOut = "sign-out";
inline constexpr std::string_view kSignInFailed = "sign-in-failed";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kRefresh = "refresh";
inline constexpr std::string_view kOpenScan = "open-scan";
inline constexpr std::string_view kOpenDemo = "open-demo";
inline constexpr std::string_view kCloseScan = "close-scan";
}  // namespace activity

// Told what a user did that others see or that is kept: signing in or out
// (and failing to), connecting, refreshing, opening or closing a scan, as it
// happens (a scan before it is shown). `user` is the signed-in account, empty
// in link mode (an unknown account's failed sign-in: "(unknown account)");
// `detail` names what it was done to (a server, an address), never a secret.
class ActivityListener {
 public:
  virtual ~ActivityListener() = default;
  virtual void activity(std::string_view user, std::string_view action, std::string_view detail) = 0;
};

// Asked at every tick of the idle watcher; true keeps the program running.
class KeepAliver {
 public:
  virtual ~KeepAliver() = default;
  virtual bool keepRunning() = 0;
};

}  // namespace km::edition

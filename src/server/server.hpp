#pragma once
// The local web server's core: it owns the one vSphere session that may be
// open, the current inventory, the report built from it and the report's
// revision, and builds the request handler with every route of the HTTP API.
//
// Locks: `buildMu` serialises report builds and swaps and is always taken
// before `mu`; `mu` guards the session, the inventories, the report, `rev`,
// the pending views, the file scan's stop function, the latest job and the
// closing flag, and is held only to copy or swap them. An inventory and a
// report never change once built, so requests share them without locks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "edition/edition.hpp"
#include "inventory/memory_budget.hpp"
#include "inventory/records.hpp"
#include "log/buffer.hpp"
#include "log/logger.hpp"
#include "report/model.hpp"
#include "server/auth.hpp"
#include "server/http.hpp"
#include "server/http/file_system.hpp"
#include "server/login.hpp"
#include "server/router.hpp"
#include "stores/pins.hpp"
#include "stores/prefs.hpp"
#include "vsphere/progress.hpp"

namespace km::vsphere {
class FileScan;
}

namespace km::server {

class ServerHost;

// The program's version text ("v1.0.0"), also sent in the state answer.
std::string appVersion();
// The short commit id the program was built from (seven hexadecimal digits).
std::string appCommit();

// Whether a text reads as a vSphere server address (a host name or IP
// address, optionally with :port), as the connect form and Recent need.
bool validServerName(std::string_view s);

// The client's files: path ("/index.html") to contents.
using http::Files;
using http::FileSystem;
// The files compiled into the program (from web_assets.hpp; link km_web).
Files embeddedFiles();

// What the server needs of a live vSphere connection.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual base::Status logout(const base::Context& ctx) = 0;
  virtual std::string serverName() const = 0;
  virtual std::string userName() const = 0;
};

using InventoryPtr = std::shared_ptr<const inventory::Inventory>;
using ReportPtr = std::shared_ptr<const report::Report>;
using SessionPtr = std::shared_ptr<LiveSession>;

struct Config {
  uint16_t port = 0;
  std::string fixedToken;
  Files files;
  log::Logger logger;
  std::function<base::Time()> clock;
  std::function<void(const std::string&)> onRotate;
  std::function<void()> onLate;
  std::shared_ptr<log::Buffer> logBuffer;
  std::function<void()> onQuit;
  edition::Edition edition;
  // Network mode's configuration; none for link mode.
  std::optional<edition::NetworkConfig> network;
  std::shared_ptr<stores::pins::Store> pins;
  std::shared_ptr<stores::prefs::Store> prefs;
};

// The report builder: the server's `build` calls it outside its locks. The
// report is the builder's own until an extension has added to it.
using ReportBuilder =
    std::function<std::shared_ptr<report::Report>(const InventoryPtr& inv, const base::Time& asOf)>;
// The engine's own builder (report::Build).
ReportBuilder engineBuilder();
// The report's Overview as JSON.
void writeOverview(http::ResponseWriter& w, const report::Report& rep);

// One scan job. It has finished exactly when finish() was called; ok,
// status, header and body are written before that and read only after it.
struct ScanJob {
  std::string id;
  std::string server;
  std::function<void()> cancel;
  // Written by the collection as it goes; read while the job runs.
  vsphere::ScanProgress progress;
  bool ok = false;
  int status = 200;
  http::Fields header;
  std::string body;

  void finish();
  bool finished() const;
  // Waits until the job has finished or ctx ends; true when it finished.
  bool waitDone(const base::Context& ctx) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router inside the request guards.
  http::Handler handler();
  // Marks the server closing, ends its life, waits a bounded time for a
  // running scan job and closes the session.
  void shutdown(const base::Context& ctx);
  // Takes the session out, stops the file scan and logs the session out. The
  // report stays loaded.
  void close(const base::Context& ctx);

  std::string token() const { return auth.token(); }
  std::string bootCode() const { return auth.bootCode(); }

  // Generates the demo inventory for the current time and loads it.
  void loadDemo();

  // Ends the program (`quit`) when no page has been seen for `idle`.
  void watchIdle(const base::Context& ctx, base::Duration idle, const std::function<void()>& quit);

  // Replaces the report builder (tests).
  void setBuilder(ReportBuilder b) { builder = std::move(b); }

  // ---- shared with the endpoints ----

  // The report and the shown inventory for an inventory.
  std::pair<ReportPtr, InventoryPtr> build(const InventoryPtr& inv);
  // Makes an inventory current; `session` is absent for imports and the demo.
  void load(InventoryPtr inv, SessionPtr session);
  void unload();
  // Builds the report again from the current inventory; false when none.
  bool rebuild();
  // Frees what a load, unload or rebuild replaced, after `mu` is released,
  // and hands the memory back to the system when nothing else holds it.
  static void releaseReplaced(InventoryPtr& inventory, InventoryPtr& shownInv, ReportPtr& report);
  std::pair<InventoryPtr, SessionPtr> current() const;
  // The shown inventory and the report, or nothing after answering 409.
  std::optional<std::pair<InventoryPtr, ReportPtr>> report(http::ResponseWriter& w) const;
  // False after answering 409 when a scan job runs.
  bool notBusy(http::ResponseWriter& w) const;
  // Called with `mu` held.
  void stopFileScanLocked();
  // The state answer.
  void handleState(http::ResponseWriter& w, http::Request& r);
  // Reads the preferences, logging a read error.
  stores::prefs::Prefs getPrefs();
  // Reads a scan file from the request, or answers it.
  std::optional<inventory::Inventory> decodeScan(http::ResponseWriter& w, http::Request& r);
  // The answer for a failed scan-file read.
  void writeScanError(http::ResponseWriter& w, const base::Error& err);
  // Waits until the latest scan job has finished, or ctx ends.
  void waitScan(const base::Context& ctx);
  // Logs a session out on a task of its own (10-second limit).
  void logoutLater(SessionPtr s);
  bool networkMode() const { return logins != nullptr; }

  // The request guards, outermost first; a guard that refuses has answered.
  void securityHeaders(http::ResponseWriter& w) const;
  bool hostCheck(http::ResponseWriter& w, const http::Request& r) const;
  void accessLog(http::ResponseWriter& w, http::Request& r, const http::Handler& next) const;
  bool removeWorkers(http::ResponseWriter& w, const http::Request& r) const;
  bool originGuard(http::ResponseWriter& w, const http::Request& r) const;
  bool tokenGuard(http::ResponseWriter& w, http::Request& r);
  bool validToken(const http::Request& r) const;
  // GET / with the saved theme marked on the page (only with a preferences store).
  void handleIndex(http::ResponseWriter& w, http::Request& r);

  // Endpoints.
  void handleAuthInfo(http::ResponseWriter& w, http::Request& r);
  void handleSession(http::ResponseWriter& w, http::Request& r);
  void handleOverview(http::ResponseWriter& w, http::Request& r);
  void handleViews(http::ResponseWriter& w, http::Request& r);
  void handleView(http::ResponseWriter& w, http::Request& r);
  void handleRowDetail(http::ResponseWriter& w, http::Request& r);
  void handleImport(http::ResponseWriter& w, http::Request& r);
  void handleDemo(http::ResponseWriter& w, http::Request& r);
  void handlePrefs(http::ResponseWriter& w, http::Request& r);
  void handleSetPrefs(http::ResponseWriter& w, http::Request& r);
  void handleLogs(http::ResponseWriter& w, http::Request& r);
  void handlePing(http::ResponseWriter& w, http::Request& r);
  void handleQuit(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);

  // Routes of the endpoint groups.
  void authRoutes(Router& outer);
  void viewRoutes(Router& api);
  void importRoutes(Router& api);
  void lifetimeRoutes(Router& api);
  void exportRoutes(Router& api);
  void jobRoutes(Router& api);

  // ---- connect and scan jobs (jobs.cpp) ----

  // Drops `s` if it is still the live connection: clears it, stops the file
  // listing and logs it out in the background. The report stays loaded.
  bool dropSession(const SessionPtr& s);
  // The answer for a failed connect or sign-in.
  void writeConnectError(http::ResponseWriter& w, const base::Error& err);
  // Lists the datastore files of `inventory` in the background while it is
  // current, then swaps the result in.
  void startFileScan(std::shared_ptr<vsphere::FileScan> files, InventoryPtr inventory);
  // Success unless network mode restricts the servers and `name` is not one.
  base::Status serverAllowed(std::string_view name) const;

  Auth auth;
  Files static_;
  log::Logger log;
  std::function<base::Time()> now;
  std::set<std::string, std::less<>> hosts;
  std::set<std::string, std::less<>> origins;
  std::atomic<bool> busy{false};

  mutable std::shared_mutex mu;
  std::shared_ptr<ScanJob> job;
  SessionPtr session;
  InventoryPtr inv;
  InventoryPtr shown;
  ReportPtr rep;
  uint64_t rev = 0;
  std::optional<std::vector<std::string>> pending;
  std::function<void()> stopFiles;
  bool closing = false;

  std::shared_ptr<log::Buffer> logs;
  std::function<void()> onQuit;
  edition::Edition edition;
  std::atomic<int64_t> lastSeen{0};
  base::Context life;
  std::mutex buildMu;
  // Admission of concurrent scan-file reads: a counting semaphore of two.
  std::atomic<int> imports{0};
  static constexpr int kImportSlots = 2;
  // The decoded records of the scan files being read, together.
  inventory::MemoryBudget importMemory;
  std::shared_ptr<stores::pins::Store> pins;
  std::shared_ptr<stores::prefs::Store> prefs;
  std::mutex offerMu;
  std::map<std::string, std::string> offered;
  // Network mode's allowed vCenter servers (keys), and as configured.
  std::optional<std::set<std::string, std::less<>>> allowed;
  std::vector<std::string> allowedList;

  ReportBuilder builder;
  // What an extension's routes are given; made with the router.
  std::unique_ptr<ServerHost> host;
  // Network mode only: the sign-in record, how a sign-in is checked, and the
  // extension's wrapper of the API.
  std::unique_ptr<Logins> logins;
  std::function<base::Status(const base::Context&, const std::string&, const std::string&)> authenticate;
  std::function<http::Handler(http::Handler)> networkGuard;
  bool selfSigned = false;
  // Work on threads of their own: scan jobs, file listings, logouts of
  // replaced sessions, quit. A task that finishes joins the one that
  // finished before it, so at most one finished thread is left unjoined;
  // destruction waits for the running ones and joins that last one.
  mutable std::mutex tasksMu;
  std::condition_variable tasksCv;
  std::map<uint64_t, std::thread> tasks;  // running, by id
  std::thread finishedTask;
  uint64_t taskIds = 0;
  void startTask(std::function<void()> fn);
  // The number of tasks still running.
  size_t runningTasks() const;
};

// The client's files and the index page.
// With a prefix ("/ext"), the path below it names the file.
void serveStatic(const Files& files, http::ResponseWriter& w, http::Request& r, std::string_view prefix = {});

}  // namespace km::server

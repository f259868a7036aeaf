#pragma once
// The local web server: it puts together the report state, the live session
// and scan job, the task runner and the certificate offers, and builds the
// request handler with every route of the HTTP API.
//
// Locks, in the order they may be taken: the report state's build lock, the
// report state's lock, the live scan's lock; the task runner's and the
// certificate offers' locks are leaves. Each collaborator's header says what
// its lock guards.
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
#include "server/certificate_offers.hpp"
#include "server/http.hpp"
#include "server/http/file_system.hpp"
#include "server/live_scan.hpp"
#include "server/login.hpp"
#include "server/report_state.hpp"
#include "server/router.hpp"
#include "server/task_runner.hpp"
#include "stores/pins.hpp"
#include "stores/prefs.hpp"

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

// The report's Overview as JSON.
void writeOverview(http::ResponseWriter& w, const report::Report& rep);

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

  std::string token() const { return auth.token(); }
  std::string bootCode() const { return auth.bootCode(); }

  // Generates the demo inventory for the current time and loads it.
  void loadDemo();

  // Ends the program (`quit`) when no page has been seen for `idle`.
  void watchIdle(const base::Context& ctx, base::Duration idle, const std::function<void()>& quit);

  // The collaborators.
  ReportState& reports() { return reports_; }
  LiveScan& live() { return live_; }
  TaskRunner& tasks() { return tasks_; }
  CertificateOffers& offers() { return offers_; }

  // ---- shared with the endpoints ----

  // The state answer.
  void handleState(http::ResponseWriter& w, http::Request& r);
  // Reads the preferences, logging a read error.
  stores::prefs::Prefs getPrefs();
  // Reads a scan file from the request, or answers it.
  std::optional<inventory::Inventory> decodeScan(http::ResponseWriter& w, http::Request& r);
  // The answer for a failed scan-file read.
  void writeScanError(http::ResponseWriter& w, const base::Error& err);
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

  // The answer for a failed connect or sign-in.
  void writeConnectError(http::ResponseWriter& w, const base::Error& err);
  // Success unless network mode restricts the servers and `name` is not one.
  base::Status serverAllowed(std::string_view name) const;

  Auth auth;
  Files static_;
  log::Logger log;
  std::function<base::Time()> now;
  std::set<std::string, std::less<>> hosts;
  std::set<std::string, std::less<>> origins;

  std::shared_ptr<log::Buffer> logs;
  std::function<void()> onQuit;
  edition::Edition edition;
  std::atomic<int64_t> lastSeen{0};
  base::Context life;
  // Admission of concurrent scan-file reads: a counting semaphore of two.
  std::atomic<int> imports{0};
  static constexpr int kImportSlots = 2;
  // The decoded records of the scan files being read, together.
  inventory::MemoryBudget importMemory;
  std::shared_ptr<stores::pins::Store> pins;
  std::shared_ptr<stores::prefs::Store> prefs;
  // Network mode's allowed vCenter servers (keys), and as configured.
  std::optional<std::set<std::string, std::less<>>> allowed;
  std::vector<std::string> allowedList;

  // What an extension's routes are given; made with the router.
  std::unique_ptr<ServerHost> host;
  // Network mode only: the sign-in record, how a sign-in is checked, and the
  // extension's wrapper of the API.
  std::unique_ptr<Logins> logins;
  std::function<base::Status(const base::Context&, const std::string&, const std::string&)> authenticate;
  std::function<http::Handler(http::Handler)> networkGuard;
  bool selfSigned = false;

 private:
  TaskRunner tasks_;
  CertificateOffers offers_;
  ReportState reports_;
  LiveScan live_;
};

// The client's files and the index page.
// With a prefix ("/ext"), the path below it names the file.
void serveStatic(const Files& files, http::ResponseWriter& w, http::Request& r, std::string_view prefix = {});

}  // namespace km::server

#pragma once
// The local web server: it puts together the collaborators that own the
// program's state (the report state, the live session and scan job, the task
// runner, the certificate offers, the sign-in record) and the endpoint groups
// that receive only the collaborators they use, and builds the request
// handler with every route of the HTTP API inside the request guards.
//
// Locks, in the order they may be taken: the report state's build lock, the
// report state's lock, the live scan's lock; the task runner's and the
// certificate offers' locks are leaves. Each collaborator's header says what
// its lock guards.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "edition/edition.hpp"
#include "log/buffer.hpp"
#include "log/logger.hpp"
#include "server/auth.hpp"
#include "server/auth_endpoints.hpp"
#include "server/certificate_trust.hpp"
#include "server/connect_rules.hpp"
#include "server/exports.hpp"
#include "server/http.hpp"
#include "server/http/file_system.hpp"
#include "server/imports.hpp"
#include "server/jobs.hpp"
#include "server/lifetime.hpp"
#include "server/live_scan.hpp"
#include "server/login.hpp"
#include "server/report_state.hpp"
#include "server/router.hpp"
#include "server/state_answer.hpp"
#include "server/task_runner.hpp"
#include "server/version.hpp"
#include "server/views.hpp"
#include "stores/pins.hpp"
#include "stores/prefs.hpp"

namespace km::server {

class ServerHost;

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
  // What the program may hold before it refuses another scan file; zero or
  // less: base::defaultMemoryLimit().
  int64_t memoryLimit = 0;
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router inside the request guards.
  http::Handler handler();
  // Every route of the routers handler() made, as registered ("GET
  // /api/state", "/api/", ...): what the API's description must hold.
  std::vector<std::string> routePatterns() const;
  // Marks the server closing, ends its life, waits a bounded time for a
  // running scan job and closes the session.
  void shutdown(const base::Context& ctx);

  std::string token() const { return auth_.token(); }
  std::string bootCode() const { return auth_.bootCode(); }

  // Generates the demo inventory for the current time and loads it.
  void loadDemo() { imports_.loadDemo(); }

  // Ends the program (`quit`) when no page has been seen for `idle`.
  void watchIdle(const base::Context& ctx, base::Duration idle, const std::function<void()>& quit);

  // Where plain HTTP to the TLS port is sent: the address the browser used
  // when the service goes by that Host, else the addresses it answers at
  // (empty outside network mode).
  std::string httpsAddressFor(std::string_view host) const;

  // When a page last showed its token (nanoseconds since 1970).
  int64_t lastSeen() const { return lastSeen_.load(); }

  // The collaborators, for the program and its tests.
  ReportState& reports() { return reports_; }
  LiveScan& live() { return live_; }
  TaskRunner& tasks() { return tasks_; }
  const ImportEndpoints& imports() const { return imports_; }
  const ConnectRules& connectRules() const { return rules_; }

 private:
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
  bool networkMode() const { return logins_ != nullptr; }

  Auth auth_;
  Files files_;
  log::Logger log_;
  std::function<base::Time()> now_;
  edition::Edition edition_;
  // The hosts and origins the guards accept.
  std::set<std::string, std::less<>> hosts_;
  std::string serviceAddresses_;  // network mode: "https://host:port/, …" for a refused Host
  std::set<std::string, std::less<>> origins_;
  // When a page last showed its token (the idle watcher's clock).
  std::atomic<int64_t> lastSeen_{0};
  // Ends the scan jobs and file listings when the server closes.
  base::Context life_;
  // Null in network mode: the browser keeps each user's preferences.
  std::shared_ptr<stores::prefs::Store> prefs_;
  // Network mode only: the sign-in record and the extension's wrapper of
  // the API.
  std::unique_ptr<Logins> logins_;
  std::function<http::Handler(http::Handler)> networkGuard_;
  decltype(edition::NetworkConfig::apiToken) apiToken_;
  bool selfSigned_ = false;

  TaskRunner tasks_;
  CertificateTrust trust_;
  ReportState reports_;
  LiveScan live_;
  ConnectRules rules_;
  StateAnswer state_;
  ViewEndpoints views_;
  ExportEndpoints exports_;
  ImportEndpoints imports_;
  LifetimeEndpoints lifetime_;
  JobEndpoints jobs_;
  AuthEndpoints authEndpoints_;
  // The routers handler() made.
  std::shared_ptr<const Router> apiRouter_, outerRouter_;
  // What an extension's routes are given; made with the router.
  std::unique_ptr<ServerHost> host_;
};

// The client's files and the index page.
// With a prefix ("/ext"), the path below it names the file.
void serveStatic(const Files& files, http::ResponseWriter& w, http::Request& r, std::string_view prefix = {});

}  // namespace km::server

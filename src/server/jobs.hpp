#pragma once
// Connect and scan jobs: signing in to vSphere, collecting the inventory on a
// task of its own (one job at a time), answering the starting request within
// a short wait or with the job's id, the fingerprints a user may confirm, and
// the background datastore file listing that follows a scan.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "edition/extension.hpp"
#include "log/logger.hpp"
#include "server/activity.hpp"
#include "server/certificate_trust.hpp"
#include "server/connect_rules.hpp"
#include "server/imports.hpp"
#include "server/live_scan.hpp"
#include "server/report_state.hpp"
#include "server/router.hpp"
#include "server/state_answer.hpp"
#include "server/task_runner.hpp"
#include "vsphere/progress.hpp"
#include "vsphere/session.hpp"

namespace km::server {

// How long the request that starts a scan waits for its result before it
// answers 202 with the job's id (20 s; tests shorten it).
extern std::chrono::milliseconds scanAnswerWait;
// The limit of a scan job.
inline constexpr std::chrono::minutes kScanJobLimit{15};

// The key a server name is pinned and allowed under: lower-case host, ":" and
// the port (443 when none), an IPv6 host in brackets. Fails as parseServer.
base::Result<std::string> serverKey(std::string_view name);

// The user-facing text of a failed scan or sign-in.
std::string friendlyError(const base::Error& err);
// Why a connect or scan failed in a few plain words ("connection refused"),
// for a note next to the source that failed.
std::string plainReason(const base::Error& err);

// A server outside network mode's allowed list; compares as errServerNotAllowed.
struct ServerNotAllowedError {
  std::vector<std::string> allowed;
};
extern const base::ErrorId errServerNotAllowed;  // "server not allowed"
base::Error serverNotAllowed(std::vector<std::string> allowed);

// Every entry must give a server key.
base::Status checkServers(const std::vector<std::string>& list);

// What signed in to a vSphere server, kept in memory with its session so that
// a refresh can sign in again once the user trusted a new certificate of it.
struct SignIn {
  std::string server;
  std::string username;
  std::string password;
};

// The live connection as the server holds it.
class VSphereSession final : public LiveSession {
 public:
  VSphereSession(std::shared_ptr<vsphere::Session> s, SignIn signIn)
      : s_(std::move(s)), signIn_(std::move(signIn)) {}
  base::Status logout(const base::Context& ctx) override { return s_->logout(ctx); }
  std::string serverName() const override { return s_->server(); }
  std::string userName() const override { return s_->username(); }
  vsphere::Session& session() { return *s_; }
  const SignIn& signIn() const { return signIn_; }

 private:
  std::shared_ptr<vsphere::Session> s_;
  SignIn signIn_;
};

// The routes that connect, scan, refresh, follow or cancel a scan job, and
// disconnect.
class JobEndpoints {
 public:
  // `ext` may be null; `life` ends the scan jobs when the server closes.
  JobEndpoints(LiveScan& live, ReportState& reports, TaskRunner& tasks, CertificateTrust& trust,
               const ConnectRules& rules, const StateAnswer& state, const ImportEndpoints& imports,
               edition::Extension* ext, base::Context life, const log::Logger& log)
      : live_(live),
        reports_(reports),
        tasks_(tasks),
        trust_(trust),
        rules_(rules),
        state_(state),
        imports_(imports),
        ext_(ext),
        tell_(ext),
        life_(std::move(life)),
        log_(log) {}

  void routes(Router& api);

 private:
  using ConnectStep = std::function<base::Result<SessionPtr>(const base::Context&)>;

  // Signs in as `signIn` for `user` with `pin`, offering a refused certificate.
  ConnectStep signInStep(SignIn signIn, std::string user, std::string key, std::string pin);
  void writeScanResult(http::ResponseWriter& w, http::Request& r, const ScanJob& job);
  bool scan(const base::Context& ctx, http::ResponseWriter& w, const ConnectStep& connect, bool refresh,
            const std::string& user, SessionPtr& remembered, vsphere::ScanProgress& progress);
  void runScan(const base::Context& ctx, const std::shared_ptr<ScanJob>& job, const ConnectStep& connect,
               bool refresh);
  // Starts a scan job and answers with its result or, after a short wait,
  // with its id.
  void collect(http::ResponseWriter& w, http::Request& r, std::string server, ConnectStep connect,
               bool refresh);
  std::shared_ptr<ScanJob> latest();
  void handleConnect(http::ResponseWriter& w, http::Request& r);
  void handleRefresh(http::ResponseWriter& w, http::Request& r);
  void handleScan(http::ResponseWriter& w, http::Request& r);
  void handleScanCancel(http::ResponseWriter& w, http::Request& r);
  void handleDisconnect(http::ResponseWriter& w, http::Request& r);

  LiveScan& live_;
  ReportState& reports_;
  TaskRunner& tasks_;
  CertificateTrust& trust_;
  const ConnectRules& rules_;
  const StateAnswer& state_;
  // Its memory limit refuses a new scan the program cannot keep.
  const ImportEndpoints& imports_;
  edition::Extension* ext_;
  ActivityTeller tell_;
  base::Context life_;
  const log::Logger& log_;
};

}  // namespace km::server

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

#include "base/error.hpp"
#include "server/server.hpp"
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

// A server outside network mode's allowed list; compares as errServerNotAllowed.
struct ServerNotAllowedError {
  std::vector<std::string> allowed;
};
extern const base::ErrorId errServerNotAllowed;  // "server not allowed"
base::Error serverNotAllowed(std::vector<std::string> allowed);

// Every entry must give a server key.
base::Status checkServers(const std::vector<std::string>& list);

// The live connection as the server holds it.
class VSphereSession final : public LiveSession {
 public:
  explicit VSphereSession(std::shared_ptr<vsphere::Session> s) : s_(std::move(s)) {}
  base::Status logout(const base::Context& ctx) override { return s_->logout(ctx); }
  std::string serverName() const override { return s_->server(); }
  std::string userName() const override { return s_->username(); }
  vsphere::Session& session() { return *s_; }

 private:
  std::shared_ptr<vsphere::Session> s_;
};

}  // namespace km::server

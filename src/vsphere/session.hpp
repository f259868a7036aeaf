#pragma once
// A signed-in vSphere session: Connect, the keep-alive, Logout, and the
// collection of the whole inventory (collect.cpp).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/records.hpp"
#include "log/logger.hpp"
#include "vsphere/progress.hpp"
#include "vsphere/soap.hpp"

namespace km::vsphere {

class FileScan;
struct Collector;

// What Collect hands back: the inventory and, when there are datastores to
// list, the file scan to run afterwards (nullptr otherwise).
struct Collected {
  inventory::Inventory inv;
  std::shared_ptr<FileScan> files;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Status logout(const base::Context& ctx);
  const std::string& server() const { return server_; }
  const std::string& username() const { return username_; }

  // With progress, the sections report there as they go.
  base::Result<Collected> collect(const base::Context& ctx, const log::Logger& logger,
                                  ScanProgress* progress = nullptr);

  const std::shared_ptr<Client>& client() const { return client_; }

  // How often the keep-alive calls CurrentTime (5 minutes; tests shorten it).
  static std::atomic<base::Duration> keepAliveInterval;

 private:
  friend base::Result<std::shared_ptr<Session>> connect(const base::Context&, std::string_view,
                                                        std::string_view, std::string_view, std::string_view);
  Session() = default;
  void startKeepAlive();
  void stopPing();

  std::shared_ptr<Client> client_;
  std::string server_;
  std::string username_;
  base::Context pingCtx_ = base::Context::background().child();
  // Logout may run on two tasks at once (a failed scan and shutdown, say):
  // only one of them may join the keep-alive.
  std::mutex pingMu_;
  std::thread ping_;
};

base::Result<std::shared_ptr<Session>> connect(const base::Context& ctx, std::string_view server,
                                               std::string_view username, std::string_view password,
                                               std::string_view fingerprint);

// A NotAuthenticated fault becomes errSessionExpired wrapping it.
base::Error sessionExpired(base::Error err);

// Connect for command-line tools: trims the user name; input problems (bad
// server, user name or fingerprint) come back as base::InputError around the
// reason, connection failures as they are.
base::Result<std::shared_ptr<Session>> open(const base::Context& ctx, std::string_view server,
                                            std::string_view username, std::string_view password,
                                            std::string_view fingerprint);

}  // namespace km::vsphere

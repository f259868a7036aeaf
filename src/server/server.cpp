#include "server/server.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "inventory/fields.hpp"
#include "km_version.hpp"
#include "server/host.hpp"
#include "server/jobs.hpp"
#include "server/respond.hpp"

namespace km::server {

std::string appVersion() { return std::string("v") + KM_VERSION; }
std::string appCommit() { return KM_COMMIT; }

namespace {

std::unique_ptr<Logins> loginsFor(const std::optional<edition::NetworkConfig>& n) {
  if (!n) return nullptr;
  return std::make_unique<Logins>(n->stamp, n->sessionTTL, n->idleTTL, n->unlocks);
}

}  // namespace

Server::Server(Config c)
    : auth_(c.fixedToken, c.clock ? c.clock() : base::Time::now(), std::move(c.onRotate),
            std::move(c.onLate)),
      files_(c.files ? std::move(c.files) : std::make_shared<FileSystem>()),
      log_(std::move(c.logger)),
      now_(c.clock ? std::move(c.clock) : std::function<base::Time()>([] { return base::Time::nowLocal(); })),
      edition_(std::move(c.edition)),
      life_(base::Context::background().child()),
      // In network mode the browser keeps each user's preferences.
      prefs_(c.network ? nullptr : std::move(c.prefs)),
      logins_(loginsFor(c.network)),
      networkGuard_(c.network ? c.network->guard : nullptr),
      apiToken_(c.network ? c.network->apiToken : nullptr),
      selfSigned_(c.network && c.network->selfSigned),
      tasks_(log_),
      trust_(std::move(c.pins), c.network ? c.network->trusted : nullptr, log_),
      reports_(edition_.ext.get(), now_),
      live_(reports_, tasks_, log_, life_),
      rules_(log_, now_, c.network.has_value(), c.network ? c.network->servers : std::vector<std::string>{}),
      state_(reports_, live_, edition_, logins_.get(), prefs_, log_, now_),
      views_(reports_),
      exports_(reports_, log_),
      imports_(live_, state_, now_, ActivityTeller(edition_.ext.get()), c.memoryLimit),
      lifetime_(prefs_, std::move(c.logBuffer), c.network.has_value(), std::move(c.onQuit), tasks_, log_),
      jobs_(live_, reports_, tasks_, trust_, rules_, state_, edition_.ext.get(), life_, log_),
      authEndpoints_(auth_, logins_.get(), c.network ? c.network->authenticate : nullptr, edition_, now_,
                     log_) {
  lastSeen_.store(now_().unixNanos());
  if (!c.network) {
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
      hosts_.insert(fmt::format("{}:{}", host, c.port));
      origins_.insert(fmt::format("http://{}:{}", host, c.port));
    }
    return;
  }
  for (const auto& h : c.network->hosts) {
    hosts_.insert(h);
    origins_.insert("https://" + h);
    serviceAddresses_ += (serviceAddresses_.empty() ? "https://" : ", https://") + h + "/";
  }
}

Server::~Server() {
  // Cancelled before the wait, so that tasks watching the context are told to stop.
  life_.cancel();
  // The tasks use the collaborators: they end before any of them goes.
  tasks_.waitAll();
}

void Server::shutdown(const base::Context& ctx) {
  live_.markClosing();
  life_.cancel();
  // One limit of ten seconds covers both calls: what waitScan uses up is missing for close. The
  // extension gets the caller's own context instead.
  auto limited = ctx.withTimeout(std::chrono::seconds(10));
  live_.waitScan(limited);
  live_.close(limited);
  if (auto* c = dynamic_cast<edition::Closer*>(edition_.ext.get())) c->close(ctx);
}

void Server::watchIdle(const base::Context& ctx, base::Duration idle, const std::function<void()>& quit) {
  // A quarter of the idle time, at most 30 seconds: 60 seconds give a tick of 15, ten minutes a
  // tick of 30. Where the division yields zero, one second is used.
  base::Duration tick = std::min<base::Duration>(idle / 4, 30 * base::kSecond);
  if (tick <= 0) tick = base::kSecond;
  int idleTicks = 0;
  for (;;) {
    if (ctx.waitFor(std::chrono::nanoseconds(tick))) return;
    bool filesRunning = reports_.pending().has_value();
    auto* keeper = dynamic_cast<edition::KeepAliver*>(edition_.ext.get());
    bool kept = keeper && keeper->keepRunning();
    base::Duration since = now_().unixNanos() - lastSeen_.load();
    if (live_.busy() || filesRunning || kept || since <= idle) {
      idleTicks = 0;
      continue;
    }
    // Two idle ticks in a row are needed, and any activity starts the count again. With 60 seconds
    // idle and ticks of 15, a page last seen at 0 leads to quitting at about 90.
    if (++idleTicks >= 2) {
      // Rounded to the nearest second for the log: 90.6 seconds become 91.
      base::Duration rounded = (since + base::kSecond / 2) / base::kSecond * base::kSecond;
      log_.info("no open Kestrelmark page; quitting", {{"idle", log::Dur{rounded}}});
      quit();
      return;
    }
  }
}

}  // namespace km::server

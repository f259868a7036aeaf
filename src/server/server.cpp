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

Server::Server(Config c)
    : auth(c.fixedToken, c.clock ? c.clock() : base::Time::now(), std::move(c.onRotate), std::move(c.onLate)),
      static_(c.files ? std::move(c.files) : std::make_shared<FileSystem>()),
      log(std::move(c.logger)),
      now(c.clock ? std::move(c.clock) : std::function<base::Time()>([] { return base::Time::nowLocal(); })),
      logs(std::move(c.logBuffer)),
      onQuit(std::move(c.onQuit)),
      edition(std::move(c.edition)),
      life(base::Context::background().child()),
      pins(std::move(c.pins)),
      prefs(std::move(c.prefs)),
      tasks_(log),
      reports_(edition.ext.get(), now),
      live_(reports_, tasks_, log, life) {
  lastSeen.store(now().unixNanos());
  if (!c.network) {
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
      hosts.insert(fmt::format("{}:{}", host, c.port));
      origins.insert(fmt::format("http://{}:{}", host, c.port));
    }
    return;
  }
  edition::NetworkConfig& n = *c.network;
  prefs.reset();  // the browser keeps each user's preferences
  logins = std::make_unique<Logins>(n.stamp, n.sessionTTL, n.idleTTL);
  authenticate = n.authenticate;
  networkGuard = n.guard;
  selfSigned = n.selfSigned;
  if (!n.servers.empty()) {
    allowed.emplace();
    for (const auto& entry : n.servers) {
      auto key = serverKey(entry);
      if (!key) continue;
      allowed->insert(*key);
      allowedList.emplace_back(base::trimSpace(entry));
    }
  }
  for (const auto& h : n.hosts) {
    hosts.insert(h);
    origins.insert("https://" + h);
  }
}

Server::~Server() {
  life.cancel();
  // The tasks use the collaborators: they end before any of them goes.
  tasks_.waitAll();
}

stores::prefs::Prefs Server::getPrefs() {
  auto got = prefs->get();
  if (got.err) log.warn("could not read the preferences file", {{"err", got.err->message()}});
  return got.prefs;
}

namespace {
// Writes one inventory record through its field list.
struct FieldWriter {
  base::JsonWriter& j;
  void operator()(std::string_view k, const std::string& v, bool omitEmpty = false) {
    if (omitEmpty && v.empty()) return;
    j.member(k, v);
  }
  void operator()(std::string_view k, const int64_t& v, bool omitEmpty = false) {
    if (omitEmpty && v == 0) return;
    j.key(k);
    j.i64(v);
  }
  void operator()(std::string_view k, const base::Time& v, bool = false) { j.member(k, v); }
};

void writeSource(base::JsonWriter& j, const inventory::Source& s) {
  j.beginObject();
  FieldWriter fw{j};
  inventory::fields(s, fw);
  j.endObject();
}
}  // namespace

void Server::handleState(http::ResponseWriter& w, http::Request& req) {
  SessionPtr live;
  ReportState::Shown shown = reports_.shown([&] { live = live_.session(); });
  const InventoryPtr& s = shown.inventory;
  const ReportPtr& r = shown.report;
  bool isBusy = live_.busy();
  std::optional<std::vector<std::string>> pend = reports_.pending();
  std::vector<std::string> signedIn;
  if (logins) signedIn = logins->users(now());
  std::vector<std::string> scripts;
  edition::JsonValue extState;
  if (edition.ext) {
    scripts = edition.ext->scripts();
    extState = edition.ext->state();
  }
  std::optional<stores::prefs::Prefs> p;
  if (prefs) p = getPrefs();
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("version", appVersion());
    j.key("edition");
    j.beginObject();
    j.member("name", edition.name);
    if (!scripts.empty()) {
      j.key("scripts");
      j.beginArray();
      for (const auto& name : scripts) j.str("/ext/" + name);
      j.endArray();
    }
    j.endObject();
    if (logins) {
      j.member("network", true);
      if (!req.user().empty()) j.member("user", req.user());
      if (!signedIn.empty()) {
        j.key("users");
        j.beginArray();
        for (const auto& u : signedIn) j.str(u);
        j.endArray();
      }
    }
    j.member("loaded", s != nullptr);
    j.member("busy", isBusy);
    j.member("live", live != nullptr);
    if (s) {
      j.key("source");
      writeSource(j, s->Source);
    }
    j.key("viewCount");
    j.i64(s && r ? static_cast<int64_t>(r->Views.size()) : 0);
    if (pend && !pend->empty()) {
      j.key("pending");
      j.beginArray();
      for (const auto& id : *pend) j.str(id);
      j.endArray();
    }
    if (extState) {
      j.key("ext");
      extState(j);
    }
    if (p) {
      j.key("prefs");
      stores::prefs::writePrefs(j, *p);
    }
    j.endObject();
  });
}

void Server::shutdown(const base::Context& ctx) {
  live_.markClosing();
  life.cancel();
  auto limited = ctx.withTimeout(std::chrono::seconds(10));
  live_.waitScan(limited);
  live_.close(limited);
  if (auto* c = dynamic_cast<edition::Closer*>(edition.ext.get())) c->close(ctx);
}

}  // namespace km::server

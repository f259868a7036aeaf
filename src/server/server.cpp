#include "server/server.hpp"

#include <fmt/format.h>

#include "base/memory.hpp"
#include "base/text.hpp"
#include "inventory/fields.hpp"
#include "km_version.hpp"
#include "server/host.hpp"
#include "server/jobs.hpp"
#include "server/respond.hpp"

namespace km::server {

std::string appVersion() { return std::string("v") + KM_VERSION; }
std::string appCommit() { return KM_COMMIT; }

// ---- ScanJob ----

void ScanJob::finish() {
  {
    std::lock_guard lk(m_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ScanJob::finished() const {
  std::lock_guard lk(m_);
  return done_;
}

bool ScanJob::waitDone(const base::Context& ctx) const {
  std::unique_lock lk(m_);
  while (!done_) {
    if (ctx.done()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  return true;
}

// ---- Server ----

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
      builder(engineBuilder()) {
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
  std::unique_lock lk(tasksMu);
  tasksCv.wait(lk, [&] { return tasks.empty(); });
  std::thread last = std::move(finishedTask);
  lk.unlock();
  if (last.joinable()) last.join();
}

void Server::startTask(std::function<void()> fn) {
  auto work = std::make_shared<std::function<void()>>(std::move(fn));
  auto runWork = [this, work] {
    try {
      (*work)();
    } catch (const std::exception& e) {
      log.error("background task failed", {{"err", std::string(e.what())}});
    } catch (...) {
      log.error("background task failed", {{"err", std::string("unknown exception")}});
    }
    *work = nullptr;  // what it holds (a session, say) goes before the task counts as finished
  };
  std::unique_lock lk(tasksMu);
  uint64_t id = ++taskIds;
  auto body = [this, id, runWork] {
    runWork();
    std::thread before;
    {
      std::lock_guard done(tasksMu);
      auto it = tasks.find(id);
      before = std::exchange(finishedTask, std::move(it->second));
      tasks.erase(it);
      tasksCv.notify_all();
    }
    // The thread that finished before this one has nothing left to run.
    if (before.joinable()) before.join();
  };
  try {
    // The task cannot reach its end before it is in the map: that needs tasksMu.
    tasks.emplace(id, std::thread(body));
    return;
  } catch (const std::system_error& e) {
    log.error("could not start a thread; running the task on this one", {{"err", std::string(e.what())}});
  }
  lk.unlock();
  // Out of threads: slower, but a job still ends, a session is still logged out.
  runWork();
}

size_t Server::runningTasks() const {
  std::lock_guard lk(tasksMu);
  return tasks.size();
}

void Server::logoutLater(SessionPtr s) {
  if (!s) return;
  startTask([s = std::move(s)] { (void)s->logout(base::Context::cleanup(std::chrono::seconds(10))); });
}

std::pair<ReportPtr, InventoryPtr> Server::build(const InventoryPtr& inventory) {
  edition::Extension* ext = edition.ext.get();
  InventoryPtr shownInv = inventory;
  if (auto* c = dynamic_cast<edition::Combiner*>(ext))
    if (auto combined = c->combine(inventory)) shownInv = std::move(combined);
  base::Time asOf = shownInv->AsOf(now());
  std::shared_ptr<report::Report> built;
  if (auto* rc = dynamic_cast<edition::ReportCombiner*>(ext); rc && shownInv != inventory)
    built = rc->combinedReport(shownInv, asOf);
  if (!built) built = builder(shownInv, asOf);
  if (ext && built) ext->augment(*built, *shownInv);
  return {std::move(built), std::move(shownInv)};
}

void Server::load(InventoryPtr inventory, SessionPtr s) {
  std::lock_guard b(buildMu);
  auto [report, shownInv] = build(inventory);
  SessionPtr old;
  // The inventory and report replaced here are freed after `mu` is released:
  // for a large estate that takes most of a second, and readers must not wait.
  InventoryPtr oldInv, oldShown;
  ReportPtr oldRep;
  {
    std::unique_lock lk(mu);
    if (closing && s) {
      lk.unlock();
      (void)s->logout(base::Context::cleanup(std::chrono::seconds(10)));
      return;
    }
    old = std::move(session);
    oldInv = std::exchange(inv, std::move(inventory));
    oldShown = std::exchange(shown, std::move(shownInv));
    oldRep = std::exchange(rep, std::move(report));
    session = s;
    ++rev;
    stopFileScanLocked();
  }
  if (old && old != s) logoutLater(std::move(old));
  releaseReplaced(oldInv, oldShown, oldRep);
}

void Server::releaseReplaced(InventoryPtr& inventory, InventoryPtr& shownInv, ReportPtr& report) {
  bool last = (inventory && inventory.use_count() == 1) || (report && report.use_count() == 1);
  report.reset();
  shownInv.reset();
  inventory.reset();
  // What they held goes back to the system rather than staying with the
  // allocator (requests still reading them free them later, untrimmed).
  if (last) base::returnFreedMemory();
}

void Server::unload() {
  std::lock_guard b(buildMu);
  InventoryPtr oldInv, oldShown;
  ReportPtr oldRep;  // freed after `mu` is released, as in load
  {
    std::unique_lock lk(mu);
    oldInv = std::move(inv);
    oldShown = std::move(shown);
    oldRep = std::move(rep);
    ++rev;
  }
  if (edition.ext) edition.ext->reset();
  releaseReplaced(oldInv, oldShown, oldRep);
}

bool Server::rebuild() {
  std::lock_guard b(buildMu);
  InventoryPtr current;
  {
    std::shared_lock lk(mu);
    current = inv;
  }
  if (!current) return false;
  auto [report, shownInv] = build(current);
  InventoryPtr none, oldShown;
  ReportPtr oldRep;  // freed after `mu` is released, as in load
  {
    std::unique_lock lk(mu);
    if (inv != current) return true;  // replaced meanwhile: that load built its own report
    oldShown = std::exchange(shown, std::move(shownInv));
    oldRep = std::exchange(rep, std::move(report));
    ++rev;
  }
  releaseReplaced(none, oldShown, oldRep);
  return true;
}

std::pair<InventoryPtr, SessionPtr> Server::current() const {
  std::shared_lock lk(mu);
  return {inv, session};
}

std::optional<std::pair<InventoryPtr, ReportPtr>> Server::report(http::ResponseWriter& w) const {
  InventoryPtr s;
  ReportPtr r;
  {
    std::shared_lock lk(mu);
    s = shown;
    r = rep;
  }
  if (!r) {
    writeError(w, 409, "no scan loaded");
    return std::nullopt;
  }
  return std::make_pair(std::move(s), std::move(r));
}

bool Server::notBusy(http::ResponseWriter& w) const {
  if (busy.load()) {
    writeError(w, 409, "a scan is running; wait for it to finish");
    return false;
  }
  return true;
}

void Server::stopFileScanLocked() {
  if (stopFiles) stopFiles();
  stopFiles = nullptr;
  pending.reset();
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
  InventoryPtr s;
  ReportPtr r;
  SessionPtr live;
  {
    std::shared_lock lk(mu);
    s = shown;
    r = rep;
    live = session;
  }
  bool isBusy = busy.load();
  std::optional<std::vector<std::string>> pend;
  {
    std::shared_lock lk(mu);
    pend = pending;
  }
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

void Server::waitScan(const base::Context& ctx) {
  std::shared_ptr<ScanJob> j;
  {
    std::shared_lock lk(mu);
    j = job;
  }
  if (j) j->waitDone(ctx);
}

void Server::close(const base::Context& ctx) {
  SessionPtr s;
  {
    std::unique_lock lk(mu);
    s = std::move(session);
    session.reset();
    stopFileScanLocked();
  }
  if (s) {
    if (auto st = s->logout(ctx); !st) log.warn("vSphere logout failed", {{"err", st.error().message()}});
  }
}

void Server::shutdown(const base::Context& ctx) {
  {
    std::unique_lock lk(mu);
    closing = true;
  }
  life.cancel();
  auto limited = ctx.withTimeout(std::chrono::seconds(10));
  waitScan(limited);
  close(limited);
  if (auto* c = dynamic_cast<edition::Closer*>(edition.ext.get())) c->close(ctx);
}

}  // namespace km::server

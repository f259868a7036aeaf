#include "plus/sources/source_set.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace km::plus::sources {

namespace {

int64_t countVMs(const inventory::Inventory& inv) {
  return std::count_if(inv.VMs.begin(), inv.VMs.end(), [](const inventory::VM& vm) { return !vm.Template; });
}

bool holds(const std::vector<Part>& parts, std::string_view key) {
  return std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p->Source.OriginKey() == key; });
}

}  // namespace

void writeJSON(base::JsonWriter& w, const SourceInfo& s,
               const std::function<edition::JsonValue(const base::Error&)>& certificate) {
  w.beginObject();
  w.member("origin", s.origin);
  w.member("server", s.server);
  w.member("kind", s.kind);
  w.key("collectedAt");
  w.time(s.collectedAt);
  w.member("vms", s.vms);
  w.member("hosts", s.hosts);
  w.member("live", s.live);
  w.member("primary", s.primary);
  w.member("note", s.note);
  if (s.failure) {
    w.key("failedAt");
    w.time(s.failedAt);
    if (certificate)
      if (auto cert = certificate(*s.failure)) {
        w.key("certificate");
        cert(w);
      }
  }
  w.endObject();
}

namespace {

std::string clockText(const base::Time& t) {
  base::Civil c = t.local().civil();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

}  // namespace

std::string SourceSet::failureNote(const Failure& f, const Part& p) const {
  std::string reason = reason_ ? reason_(f.error) : f.error.message();
  return fmt::format("Could not be reached at {}: {}. Showing the scan of {}.", clockText(f.at), reason,
                     clockText(p->Source.CollectedAt));
}

SourceSet::SourceSet(log::Logger log) : log_(std::move(log)) {}

// Sessions still held at destruction are logged out here, under the cleanup context because no
// caller supplies one.
SourceSet::~SourceSet() { clear(base::Context::cleanup()); }

// Splits the loaded inventory once and reuses the result while the same pointer comes in. The
// cache compares pointers, not contents, and holding splitOf_ keeps that address from being reused
// by another inventory. Call it with mu_ held, since it writes the mutable cache despite being
// const.
std::vector<Part> SourceSet::loadedParts(const edition::InventoryPtr& loaded) const {
  if (!loaded) return {};
  if (splitOf_ != loaded) {
    splitParts_ = split(*loaded);
    splitOf_ = loaded;
  }
  // Returns a copy of the vector, so shownLocked can move its elements out without emptying the
  // cache.
  return splitParts_;
}

std::vector<Part> SourceSet::shownLocked(const edition::InventoryPtr& loaded) const {
  std::vector<Part> parts;
  for (Part& p : loadedParts(loaded))
    if (!hidden_.contains(p->Source.OriginKey())) parts.push_back(std::move(p));
  // The loaded inventory wins over an added copy of the same source (the
  // same vCenter scanned anew through the connect form), unless it was
  // removed and the source added again since.
  const std::vector<Part> own = loadedParts(loaded);
  // With A and B loaded, A hidden, and A and C added, the result is B, A, C: the hidden key lets
  // the added A through.
  for (const Added& a : added_)
    if (!shownFromLoaded(own, a.part->Source.OriginKey())) parts.push_back(a.part);
  return parts;
}

bool SourceSet::shownFromLoaded(const std::vector<Part>& own, std::string_view key) const {
  return holds(own, key) && !hidden_.contains(key);
}

base::Status SourceSet::add(const edition::InventoryPtr& loaded, Part part, edition::SessionPtr session,
                            edition::Credentials signIn) {
  std::lock_guard lock(mu_);
  std::vector<Part> parts = shownLocked(loaded);
  parts.push_back(part);
  // combine() names a source that is already there, and a full report.
  if (auto ok = sources::combine(parts); !ok) return base::fail(ok.error());
  added_.push_back(Added{std::move(part), std::move(session), {}, std::nullopt, std::move(signIn)});
  return {};
}

base::Status SourceSet::addScan(const edition::InventoryPtr& loaded, const inventory::Inventory& scan) {
  std::lock_guard lock(mu_);
  std::vector<Part> parts = shownLocked(loaded);
  std::vector<Part> more = split(scan);
  parts.insert(parts.end(), more.begin(), more.end());
  if (auto ok = sources::combine(parts); !ok) return base::fail(ok.error());
  for (Part& p : more) added_.push_back(Added{std::move(p), nullptr, {}, std::nullopt, {}});
  return {};
}

base::Status SourceSet::remove(const edition::InventoryPtr& loaded, const std::string& origin) {
  edition::SessionPtr closing;
  {
    std::lock_guard lock(mu_);
    std::vector<Part> shown = shownLocked(loaded);
    if (!holds(shown, origin)) return base::fail("This source is not in the report.");
    if (shown.size() == 1) return base::fail("The report needs at least one source.");
    // An added copy goes with its session; the loaded source stays hidden.
    auto it = std::find_if(added_.begin(), added_.end(),
                           [&](const Added& a) { return a.part->Source.OriginKey() == origin; });
    if (it != added_.end()) {
      closing = it->session;
      added_.erase(it);
    }
    // The key is hidden even when an added copy was just erased; otherwise the loaded copy would
    // take its place in the report.
    if (holds(loadedParts(loaded), origin)) hidden_.insert(origin);
  }
  // The logout runs after the lock is released, on the pointer kept above. The source is already
  // gone by then, so a failed logout is only logged and the removal still succeeds.
  if (closing)
    if (auto out = closing->logout(base::Context::cleanup()); !out)
      log_.warn("could not sign out of a removed vCenter",
                {{"server", closing->server()}, {"err", out.error().message()}});
  return {};
}

bool SourceSet::hasServer(const edition::InventoryPtr& loaded, std::string_view server) const {
  std::lock_guard lock(mu_);
  const std::string want = base::asciiLower(base::trimSpace(server));
  for (const Part& p : shownLocked(loaded))
    if (base::asciiLower(p->Source.Server) == want) return true;
  return false;
}

void SourceSet::rescan(const base::Context& ctx,
                       const std::function<base::Error(const std::string& server, base::Error)>& refused) {
  std::vector<std::pair<std::string, edition::SessionPtr>> live;
  {
    std::lock_guard lock(mu_);
    for (const Added& a : added_)
      if (a.session) live.emplace_back(a.part->Source.OriginKey(), a.session);
  }
  for (auto& [origin, session] : live) {
    std::optional<base::Error> failed;
    Part fresh;
    auto scanned = session->scan(ctx);
    if (!scanned) {
      failed = scanned.error();
    } else {
      auto finished = scanned->finish ? scanned->finish(ctx, scanned->inventory) : scanned->inventory;
      if (!finished)
        failed = finished.error();
      else
        fresh = split(**finished).front();
    }
    if (failed) {
      log_.warn("could not refresh a vCenter of the report",
                {{"server", session->server()}, {"err", failed->message()}});
      if (refused) failed = refused(session->server(), std::move(*failed));
    }
    const base::Time at = now_ ? now_() : base::Time::nowLocal();
    std::lock_guard lock(mu_);
    for (Added& a : added_) {
      if (a.part->Source.OriginKey() != origin || a.session != session) continue;
      a.note.clear();
      a.failure.reset();
      // A server that now reports another instance stays under its old key
      // until it is added again: its records must keep naming one source.
      if (failed)
        a.failure = Failure{at, *failed};
      else if (fresh->Source.OriginKey() == origin)
        a.part = fresh;
      else
        a.note = "Refresh failed: the server now reports another vCenter instance.";
    }
  }
}

void SourceSet::markLoaded(const edition::InventoryPtr& loaded, std::optional<base::Error> failure) {
  std::lock_guard lock(mu_);
  loadedFailures_.clear();
  failedOf_ = loaded;
  if (!failure || !loaded) return;
  const base::Time at = now_ ? now_() : base::Time::nowLocal();
  for (const Part& p : loadedParts(loaded)) loadedFailures_[p->Source.OriginKey()] = Failure{at, *failure};
}

std::optional<edition::Credentials> SourceSet::signInOf(const std::string& origin) const {
  std::lock_guard lock(mu_);
  for (const Added& a : added_)
    if (a.session && a.part->Source.OriginKey() == origin) return a.signIn;
  return std::nullopt;
}

base::Status SourceSet::replace(const std::string& origin, Part part, edition::SessionPtr session,
                                edition::Credentials signIn) {
  edition::SessionPtr old;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(added_.begin(), added_.end(),
                           [&](const Added& a) { return a.session && a.part->Source.OriginKey() == origin; });
    if (it == added_.end()) return base::fail("This source is not in the report.");
    if (part->Source.OriginKey() != origin)
      return base::fail("The server now reports another vCenter instance: remove it and add it again.");
    old = std::exchange(it->session, std::move(session));
    it->part = std::move(part);
    it->signIn = std::move(signIn);
    it->note.clear();
    it->failure.reset();
  }
  if (old)
    if (auto out = old->logout(base::Context::cleanup()); !out)
      log_.info("could not sign out of the vCenter's old session",
                {{"server", old->server()}, {"err", out.error().message()}});
  return {};
}

void SourceSet::markFailed(const std::string& origin, base::Error err) {
  const base::Time at = now_ ? now_() : base::Time::nowLocal();
  std::lock_guard lock(mu_);
  for (Added& a : added_)
    if (a.session && a.part->Source.OriginKey() == origin) a.failure = Failure{at, err};
}

void SourceSet::clear(const base::Context& ctx) {
  std::vector<edition::SessionPtr> sessions;
  {
    std::lock_guard lock(mu_);
    for (Added& a : added_)
      if (a.session) sessions.push_back(std::move(a.session));
    added_.clear();
    hidden_.clear();
    loadedFailures_.clear();
    failedOf_.reset();
    lastCombined_.reset();
    lastParts_.clear();
    splitOf_.reset();
    splitParts_.clear();
  }
  for (const auto& s : sessions)
    if (auto out = s->logout(ctx); !out)
      log_.warn("could not sign out of a vCenter of the report",
                {{"server", s->server()}, {"err", out.error().message()}});
}

edition::InventoryPtr SourceSet::combine(const edition::InventoryPtr& loaded) {
  std::lock_guard lock(mu_);
  // Cleared before any early return, so a nullptr result also ends the validity of the previous
  // combined inventory.
  lastCombined_.reset();
  lastParts_.clear();
  // A combined scan file alone is shown as combined too, so that it opens
  // as the report it was exported from.
  if (!loaded || (added_.empty() && hidden_.empty() && loaded->Sources.empty())) return nullptr;
  std::vector<Part> parts = shownLocked(loaded);
  // Hidden keys outlive the inventory they were set for, so a newly loaded one may consist of
  // hidden sources only.
  if (parts.empty()) return nullptr;
  auto combined = sources::combine(parts);
  if (!combined) {
    // A newly loaded scan file can itself bring the report over its limit.
    log_.warn("the added sources are left out of this report", {{"err", combined.error().message()}});
    return nullptr;
  }
  lastCombined_ = std::make_shared<const inventory::Inventory>(std::move(*combined));
  lastParts_ = std::move(parts);
  return lastCombined_;
}

std::shared_ptr<report::Report> SourceSet::combinedReport(const edition::InventoryPtr& inventory,
                                                          const base::Time& asOf) {
  std::vector<Part> parts;
  {
    // The lock covers just the pointer comparison and the copy of the parts; the report is built
    // without it. These are the parts combine used, even if rescan has replaced some in added_
    // since.
    std::lock_guard lock(mu_);
    if (!inventory || inventory != lastCombined_) return nullptr;
    parts = lastParts_;
  }
  return std::make_shared<report::Report>(sources::combinedReport(parts, inventory, asOf));
}

std::vector<SourceInfo> SourceSet::list(const edition::InventoryPtr& loaded) const {
  std::lock_guard lock(mu_);
  std::vector<SourceInfo> out;
  const std::vector<Part> own = loadedParts(loaded);
  for (const Part& p : shownLocked(loaded)) {
    SourceInfo s;
    s.origin = p->Source.OriginKey();
    s.server = p->Source.Server;
    s.kind = p->Source.Kind;
    s.collectedAt = p->Source.CollectedAt;
    s.vms = countVMs(*p);
    s.hosts = static_cast<int64_t>(p->Hosts.size());
    s.primary = shownFromLoaded(own, s.origin);
    std::optional<Failure> failure;
    if (s.primary && failedOf_ == loaded)
      if (auto f = loadedFailures_.find(s.origin); f != loadedFailures_.end()) failure = f->second;
    for (const Added& a : added_)
      if (!s.primary && a.part->Source.OriginKey() == s.origin) {
        s.live = a.session != nullptr;
        s.note = a.note;
        failure = a.failure;
      }
    if (failure) {
      s.note = failureNote(*failure, p);
      s.failure = failure->error;
      s.failedAt = failure->at;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace km::plus::sources

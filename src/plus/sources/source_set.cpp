/*
 * Decides which sources a report shows and merges them into one inventory. Parts split from the
 * loaded inventory come first, minus the hidden origin keys, and the added parts follow. Adding
 * tries the merge first and stores the new parts only when it succeeds. Combining remembers its
 * result and the parts behind it, so a report can later be built for exactly that inventory.
 * Public methods take the mutex themselves, while the private helpers expect it to be held; it is
 * not recursive, so code under the lock must not call a public method.
 */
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

void writeJSON(base::JsonWriter& w, const SourceInfo& s) {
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
  w.endObject();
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

base::Status SourceSet::add(const edition::InventoryPtr& loaded, Part part, edition::SessionPtr session) {
  std::lock_guard lock(mu_);
  std::vector<Part> parts = shownLocked(loaded);
  // This is a trial merge whose result is dropped. On failure nothing has been stored, so this set
  // will not log the session out.
  parts.push_back(part);
  // combine() names a source that is already there, and a full report.
  if (auto ok = sources::combine(parts); !ok) return base::fail(ok.error());
  added_.push_back(Added{std::move(part), std::move(session), {}});
  return {};
}

base::Status SourceSet::addScan(const edition::InventoryPtr& loaded, const inventory::Inventory& scan) {
  std::lock_guard lock(mu_);
  std::vector<Part> parts = shownLocked(loaded);
  std::vector<Part> more = split(scan);
  parts.insert(parts.end(), more.begin(), more.end());
  if (auto ok = sources::combine(parts); !ok) return base::fail(ok.error());
  // One check covers the whole scan before the first part is stored, which makes it all or none.
  // The null session marks saved data: rescan skips it and list reports it as not live.
  for (Part& p : more) added_.push_back(Added{std::move(p), nullptr, {}});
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

// Works from a snapshot of keys and sessions, because added_ may change while a scan runs
// unlocked. Each result is matched back by origin key, not by position.
void SourceSet::rescan(const base::Context& ctx) {
  std::vector<std::pair<std::string, edition::SessionPtr>> live;
  {
    std::lock_guard lock(mu_);
    for (const Added& a : added_)
      if (a.session) live.emplace_back(a.part->Source.OriginKey(), a.session);
  }
  for (auto& [origin, session] : live) {
    std::string note;
    Part fresh;
    auto scanned = session->scan(ctx);
    if (!scanned) {
      note = "Refresh failed: " + scanned.error().message();
    } else {
      // A scan may carry a second step, finish; without one its inventory is used as it is.
      // Failure of either step leaves fresh null and puts the reason in note.
      auto finished = scanned->finish ? scanned->finish(ctx, scanned->inventory) : scanned->inventory;
      if (!finished)
        note = "Refresh failed: " + finished.error().message();
      else
        fresh = split(**finished).front();
    }
    if (!note.empty())
      log_.warn("could not refresh a vCenter of the report", {{"server", session->server()}, {"err", note}});
    // Locked once per source, after its scan. If the source was removed meanwhile, no key matches
    // and the result is dropped.
    std::lock_guard lock(mu_);
    for (Added& a : added_) {
      if (a.part->Source.OriginKey() != origin) continue;
      // A server that now reports another instance stays under its old key
      // until it is added again: its records must keep naming one source.
      if (fresh && fresh->Source.OriginKey() == origin) {
        a.part = fresh;
        a.note.clear();
      } else {
        // An empty note at this point means the scan worked but the origin key differs. In both
        // cases a.part is untouched, so the old data stays in the report.
        a.note = note.empty() ? "Refresh failed: the server now reports another vCenter instance." : note;
      }
    }
  }
}

void SourceSet::clear(const base::Context& ctx) {
  std::vector<edition::SessionPtr> sessions;
  {
    std::lock_guard lock(mu_);
    for (Added& a : added_)
      if (a.session) sessions.push_back(std::move(a.session));
    added_.clear();
    hidden_.clear();
    // After this, combinedReport answers nullptr for an inventory combined earlier.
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
    // Live state and note come from an added copy only when that copy is the one shown. A source
    // shown from the loaded inventory stays not live with an empty note.
    for (const Added& a : added_)
      if (!s.primary && a.part->Source.OriginKey() == s.origin) {
        s.live = a.session != nullptr;
        s.note = a.note;
      }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace km::plus::sources

#include "plus/schedules/scheduler.hpp"

#include <chrono>

#include "export/file_name.hpp"
#include "plus/commands/exported.hpp"
#include "plus/commands/scan_files.hpp"
#include "plus/history/figures.hpp"
#include "plus/schedules/output_root.hpp"
#include "report/build.hpp"

namespace km::plus::schedules {

const base::ErrorId errNoSchedule{"no such schedule"};
const base::ErrorId errNotOwner{"not the owner"};

namespace {

base::Error notOwner(const Schedule& s) {
  if (s.owner.empty())
    return base::Error::withId(errNotOwner,
                               "This schedule has no owner yet: save it with its password to make it yours.");
  return base::Error::withId(errNotOwner,
                             "Only " + s.owner + ", who made this schedule, may change, run or delete it.");
}
// The longest one scheduled run may take, listing included.
constexpr auto kRunLimit = std::chrono::hours(4);
}  // namespace

Scheduler::Scheduler(Deps deps, std::unique_ptr<ScheduleStore> store)
    : deps_(std::move(deps)), store_(std::move(store)) {
  if (!store_) return;
  auto kept = store_->list();
  if (!kept) {
    deps_.log.warn("schedules could not be read", {{"err", kept.error().message()}});
    return;
  }
  for (Schedule& s : *kept) {
    // No password after a restart: the schedule waits for it to be entered again.
    int64_t id = s.id;
    slots_[id].schedule = std::move(s);
  }
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start(base::Duration period) {
  std::lock_guard lock(mu_);
  // A second start while the thread exists does nothing. The loop waits before it ticks, so the
  // first check comes one period after the start.
  if (ticker_.joinable()) return;
  ticker_ = std::thread([this, period] {
    while (!life_.waitFor(std::chrono::nanoseconds(period))) tick(life_);
  });
}

void Scheduler::stop() {
  // Cancelling comes first, so that the ticker's wait ends and a running scan's context is
  // cancelled too.
  life_.cancel();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // The thread is taken out under the lock but joined outside it: tick needs mu_, so joining
    // while holding it could deadlock. A later stop finds nothing to join.
    t = std::move(ticker_);
  }
  if (t.joinable()) t.join();
}

bool Scheduler::ready(const Slot& slot) {
  if (slot.password.empty() || slot.sourcePasswords.size() != slot.schedule.sources.size()) return false;
  for (const std::string& p : slot.sourcePasswords)
    if (p.empty()) return false;
  return true;
}

Entry Scheduler::entryOf(const Slot& slot) const {
  Entry e;
  e.schedule = slot.schedule;
  e.hasPassword = ready(slot);
  e.running = slot.running || slot.asked;
  if (!slot.schedule.paused && e.hasPassword) e.next = slot.next;
  return e;
}

std::vector<Entry> Scheduler::list() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& [id, slot] : slots_) out.push_back(entryOf(slot));
  return out;
}

bool Scheduler::active() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, slot] : slots_)
    if (!slot.schedule.paused && ready(slot)) return true;
  return false;
}

base::Result<Entry> Scheduler::save(Schedule s, const std::string& password, std::string_view by,
                                    const std::vector<std::string>& sourcePasswords) {
  if (auto st = s.check(deps_.outputRoot.has_value()); !st) return base::fail(st.error());
  std::lock_guard lock(mu_);
  Slot slot;
  s.owner = by;
  if (s.id != 0) {
    auto it = slots_.find(s.id);
    if (it == slots_.end()) return base::fail(errNoSchedule);
    slot = it->second;
    const Schedule& was = slot.schedule;
    if (!was.owner.empty() && was.owner != by) return base::fail(notOwner(was));
    // The results of past runs are the scheduler's, not the form's.
    s.lastRun = slot.schedule.lastRun;
    s.lastError = slot.schedule.lastError;
    s.lastVms = slot.schedule.lastVms;
    s.lastHosts = slot.schedule.lastHosts;
    s.lastScan = slot.schedule.lastScan;
    // Webhook secrets, like the password, stay when the form leaves them out.
    notify::keepSecrets(s.notify, slot.schedule.notify);
    // A password goes to the server, as the user, with the certificate it
    // was given for, and is used for the account that gave it.
    if (s.server != was.server || s.username != was.username || s.fingerprint != was.fingerprint ||
        s.owner != was.owner)
      slot.password.clear();
    // Each other vCenter keeps its password only where it was given for.
    std::vector<std::string> kept(s.sources.size());
    for (size_t i = 0; i < s.sources.size(); ++i)
      for (size_t j = 0; j < was.sources.size() && j < slot.sourcePasswords.size(); ++j)
        if (s.sources[i] == was.sources[j] && s.owner == was.owner) kept[i] = slot.sourcePasswords[j];
    slot.sourcePasswords = std::move(kept);
  }
  slot.sourcePasswords.resize(s.sources.size());
  for (size_t i = 0; i < s.sources.size() && i < sourcePasswords.size(); ++i)
    if (!sourcePasswords[i].empty()) slot.sourcePasswords[i] = sourcePasswords[i];
  if (store_) {
    if (auto st = store_->save(s); !st) return base::fail(st.error());
  } else if (s.id == 0) {
    s.id = nextMemoryId_++;
  }
  slot.schedule = s;
  if (!password.empty()) slot.password = password;
  slot.next = nextRun(s, deps_.clock());
  slots_[s.id] = slot;
  return entryOf(slots_[s.id]);
}

base::Result<bool> Scheduler::remove(int64_t id, std::string_view by) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it != slots_.end() && !it->second.schedule.owner.empty() && it->second.schedule.owner != by)
    return base::fail(notOwner(it->second.schedule));
  if (store_) {
    auto removed = store_->remove(id);
    if (!removed) return removed;
  }
  return slots_.erase(id) > 0;
}

base::Status Scheduler::setPaused(int64_t id, bool paused, std::string_view by) {
  std::unique_lock lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return base::fail(errNoSchedule);
  if (it->second.schedule.owner != by) return base::fail(notOwner(it->second.schedule));
  Schedule s = it->second.schedule;
  s.paused = paused;
  if (store_)
    if (auto st = store_->save(s); !st) return st;
  it->second.schedule = s;
  // Resuming does not make up for runs missed while paused.
  if (!paused) it->second.next = nextRun(s, deps_.clock());
  return {};
}

base::Status Scheduler::runNow(int64_t id, std::string_view by) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return base::fail(errNoSchedule);
  if (it->second.schedule.owner != by) return base::fail(notOwner(it->second.schedule));
  if (!ready(it->second)) return base::fail("enter the password first");
  it->second.asked = true;
  return {};
}

base::Result<Schedule> Scheduler::owned(int64_t id, std::string_view by) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return base::fail(errNoSchedule);
  if (it->second.schedule.owner != by) return base::fail(notOwner(it->second.schedule));
  return it->second.schedule;
}

void Scheduler::tick(const base::Context& ctx) {
  std::vector<int64_t> due;
  {
    std::lock_guard lock(mu_);
    base::Time now = deps_.clock();
    for (const auto& [id, slot] : slots_) {
      const bool timeCame = !slot.schedule.paused && !slot.next.isZero() && slot.next <= now;
      if (ready(slot) && !slot.running && (slot.asked || timeCame)) due.push_back(id);
    }
  }
  for (int64_t id : due) {
    if (ctx.done()) return;
    runOne(ctx, id);
  }
}

void Scheduler::runOne(const base::Context& ctx, int64_t id) {
  // A scan that runs already (the user's or another schedule's) goes first:
  // the run stays due and is tried again at the next tick.
  auto release = deps_.tryBusy();
  if (!release) return;
  Schedule s;
  Slot secrets;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end() || (it->second.schedule.paused && !it->second.asked) || !ready(it->second)) {
      (*release)();
      return;
    }
    it->second.running = true;
    it->second.asked = false;  // a "Run now" during this run asks for one more
    s = it->second.schedule;
    secrets = it->second;
  }
  const base::Time started = deps_.clock();
  deps_.log.info("scheduled scan started", {{"server", s.server}, {"user", s.username}});
  int64_t vms = 0, hosts = 0, scanId = 0;
  std::shared_ptr<const report::Report> built;
  std::string failures;
  auto result = execute(ctx.withTimeout(kRunLimit), s, secrets, vms, hosts, scanId, built, failures);
  secrets = Slot();
  (*release)();
  const base::Time ended = deps_.clock();

  s.lastRun = ended;
  s.lastVms = result ? vms : 0;
  s.lastHosts = result ? hosts : 0;
  s.lastScan = scanId;  // also when a file could not be written: the scan is kept
  s.lastError = result ? failures : result.error().message();
  if (result && !failures.empty()) deps_.log.warn("scheduled scan incomplete", {{"err", failures}});
  if (result) {
    deps_.log.info(
        "scheduled scan finished",
        {{"server", s.server}, {"vms", vms}, {"hosts", hosts}, {"took", log::Dur{ended.sub(started)}}});
  } else {
    deps_.log.warn("scheduled scan failed", {{"server", s.server}, {"err", s.lastError}});
  }

  std::unique_lock lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;  // deleted while it ran
  Schedule& kept = it->second.schedule;
  kept.lastRun = s.lastRun;
  kept.lastVms = s.lastVms;
  kept.lastHosts = s.lastHosts;
  kept.lastScan = s.lastScan;
  kept.lastError = s.lastError;
  it->second.running = false;
  it->second.next = nextRun(kept, ended);
  if (store_)
    if (auto st = store_->save(kept); !st)
      deps_.log.warn("schedule result not saved", {{"err", st.error().message()}});
  lock.unlock();
  if (deps_.ran) deps_.ran(s, result ? built : nullptr);
}

base::Result<std::pair<int64_t, std::string>> Scheduler::execute(const base::Context& ctx, const Schedule& s,
                                                                 const Slot& secrets, int64_t& vms,
                                                                 int64_t& hosts, int64_t& scanId,
                                                                 std::shared_ptr<const report::Report>& kept,
                                                                 std::string& failures) {
  std::vector<edition::Credentials> servers{{s.server, s.username, secrets.password, s.fingerprint}};
  for (size_t i = 0; i < s.sources.size(); ++i)
    servers.push_back({s.sources[i].server, s.sources[i].username,
                       i < secrets.sourcePasswords.size() ? secrets.sourcePasswords[i] : std::string(),
                       s.sources[i].fingerprint});
  // Each vCenter on its own: one that fails leaves the others scanned, and
  // each scan is kept in the history once, as its own.
  std::vector<std::shared_ptr<const inventory::Inventory>> scanned;
  std::shared_ptr<const report::Report> single;
  std::string firstError;
  for (const edition::Credentials& creds : servers) {
    if (ctx.done()) return base::fail(ctx.err().value_or(base::Error("canceled")));
    auto inv = deps_.scan(ctx, creds);
    if (!inv) {
      if (firstError.empty()) firstError = inv.error().message();
      failures += (failures.empty() ? "" : "; ") + std::string("Could not scan ") + creds.server + ": " +
                  inv.error().message();
      continue;
    }
    auto built = std::make_shared<const report::Report>(report::Build(*inv, (*inv)->AsOf(deps_.clock())));
    history::Figures figures = history::computeFigures(*built->index);
    vms += figures.vms;
    hosts += figures.hosts;
    int64_t id = deps_.keepFor ? deps_.keepFor(*built->index, s.owner) : deps_.keep(*built->index);
    if (scanId == 0) scanId = id;
    scanned.push_back(*inv);
    single = built;
  }
  if (scanned.empty()) return base::fail(servers.size() == 1 ? firstError : failures);
  // Several vCenters make one report, as they do on screen.
  commands::Exported what{scanned.front(), single};
  if (scanned.size() > 1) {
    auto combined = commands::exportedOf(scanned, deps_.clock(), nullptr);
    if (!combined) return base::fail(combined.error());
    what = std::move(*combined);
  }
  kept = what.report;
  std::string written, folder = s.folder;
  if (deps_.outputRoot && (s.workbook || s.scanFile)) {
    auto under = folderUnder(*deps_.outputRoot, s.folder);
    if (!under) return base::fail(under.error());
    folder = *under;
  }
  for (auto [wanted, form, middle, ext] :
       {std::tuple{s.workbook, commands::OutputForm::kWorkbook, "all", "xlsx"},
        std::tuple{s.scanFile, commands::OutputForm::kScanFile, "scan", "json"}}) {
    if (!wanted) continue;
    std::string path = folder + "/" + exporter::fileName(*what.inventory, middle, ext);
    if (auto st = commands::writeOutput(ctx, path, form, what, deps_.log); !st) return base::fail(st.error());
    written = path;
  }
  return std::pair{scanId, written};
}

}  // namespace km::plus::schedules

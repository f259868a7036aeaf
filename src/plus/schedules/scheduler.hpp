#pragma once
// Runs the schedules while the program is open. Each run scans its server
// (with the file listing), keeps the result in the history and, when asked,
// writes a workbook and/or a scan file into the schedule's folder. Runs wait
// for a scan that is already running (the server's busy gate); a run missed
// while the program was closed is not made up. Passwords are held in memory
// only: a schedule read back after a restart waits for its password.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "edition/credentials.hpp"
#include "edition/session.hpp"
#include "log/logger.hpp"
#include "plus/schedules/schedule.hpp"
#include "plus/schedules/schedule_store.hpp"
#include "report/index.hpp"
#include "report/model.hpp"

namespace km::plus::schedules {

extern const base::ErrorId errNoSchedule;  // "no such schedule"
// The schedule is another account's.
extern const base::ErrorId errNotOwner;  // "not the owner"

// A schedule as the page shows it.
struct Entry {
  Schedule schedule;
  bool hasPassword = false;
  bool running = false;
  base::Time next;  // zero while paused or waiting for the password
};

class Scheduler {
 public:
  struct Deps {
    // Signs in and collects, file listing included: the completed inventory.
    std::function<base::Result<edition::InventoryPtr>(const base::Context&, const edition::Credentials&)>
        scan;
    // The server's busy gate: a release function, or none while a scan runs.
    std::function<std::optional<std::function<void()>>()> tryBusy;
    // Keeps a scan in the history: its id there, or 0 when it was not kept.
    std::function<int64_t(const report::Index&)> keep;
    // As keep, for the schedule's owner; used instead of keep when set.
    std::function<int64_t(const report::Index&, const std::string& owner)> keepFor;
    std::function<base::Time()> clock = [] { return base::Time::now(); };
    log::Logger log;
    // A team service's one folder for schedule outputs: each schedule's
    // folder is then a path under it. None: absolute folders.
    std::optional<std::string> outputRoot;
    // Told of every run once it has ended and the server is free again: the
    // schedule as it ran, its result and, when the scan succeeded, its report.
    std::function<void(const Schedule&, const std::shared_ptr<const report::Report>&)> ran;
  };

  // `store` may be null (history is off): schedules then last as long as the program.
  Scheduler(Deps deps, std::unique_ptr<ScheduleStore> store);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ticks on a task of its own every `period` until stop() (tests tick by hand).
  void start(base::Duration period = base::kSecond);
  void stop();

  std::vector<Entry> list() const;
  bool persistent() const { return store_ != nullptr; }
  // Only the account `by` that made a schedule changes, pauses, runs or
  // deletes it (others fail with errNotOwner), so that nobody else's vCenter
  // password is used; a schedule without an owner is anyone's to delete, and
  // to change, which makes them its owner.
  //
  // Creates (id 0, owned by `by`) or changes a schedule. A password given
  // replaces the held one; an empty one keeps it, unless the server (and
  // port), the user name or the trusted certificate changed or the schedule
  // changed hands: a password goes only where it was given for. The same
  // holds for each of its other vCenters, whose passwords come in
  // `sourcePasswords` (one a source, "" keeping the held one).
  base::Result<Entry> save(Schedule s, const std::string& password, std::string_view by = {},
                           const std::vector<std::string>& sourcePasswords = {});
  base::Result<bool> remove(int64_t id, std::string_view by = {});
  base::Status setPaused(int64_t id, bool paused, std::string_view by = {});
  // Runs the schedule once as soon as it can (after a scan that is running,
  // its own included), also while it is paused; shown as running at once.
  base::Status runNow(int64_t id, std::string_view by = {});
  // The schedule when `by` may use what it holds (its password, its webhook
  // secrets): errNoSchedule or errNotOwner otherwise.
  base::Result<Schedule> owned(int64_t id, std::string_view by) const;

  // A schedule is active: not paused and its password known.
  bool active() const;
  // Runs what is due; returns when those runs are done.
  void tick(const base::Context& ctx);

 private:
  struct Slot {
    Schedule schedule;
    std::string password;
    std::vector<std::string> sourcePasswords;  // one a source of the schedule's
    base::Time next;
    bool running = false;
    bool asked = false;  // "Run now" is pending
  };
  Entry entryOf(const Slot& slot) const;
  // Every password of the schedule is known.
  static bool ready(const Slot& slot);
  void runOne(const base::Context& ctx, int64_t id);
  // Scans each vCenter of `s` on its own; those that fail are told in
  // `failures` while the others are kept and written.
  base::Result<std::pair<int64_t, std::string>> execute(const base::Context& ctx, const Schedule& s,
                                                        const Slot& secrets, int64_t& vms, int64_t& hosts,
                                                        int64_t& scanId,
                                                        std::shared_ptr<const report::Report>& built,
                                                        std::string& failures);

  Deps deps_;
  std::unique_ptr<ScheduleStore> store_;
  mutable std::mutex mu_;
  std::map<int64_t, Slot> slots_;
  int64_t nextMemoryId_ = 1;  // ids when nothing is stored
  base::Context life_ = base::Context::background().child();
  std::thread ticker_;
};

}  // namespace km::plus::schedules

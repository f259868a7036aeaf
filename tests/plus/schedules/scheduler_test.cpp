// Scheduled runs on a test clock: due runs scan, land in the history and in
// the folder under their final names; a failing server shows its error and
// the next run still comes; a run waits for a scan that is running; a
// restart keeps the schedule but not its password.
#include "plus/schedules/scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "demo/demo.hpp"
#include "plus/history/keeper.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::schedules {
namespace {

using stores::testing::TempDir;

struct Fixture {
  TempDir dir;
  std::string db = dir / "history.db";
  std::string out = dir / "out";
  base::Time now = base::Time::unix(base::Time::now().unixSeconds());
  bool busy = false;
  int scans = 0;
  std::function<void()> onScan;     // called in each scan, as it runs
  std::optional<std::string> root;  // a team service's schedule folder
  std::unique_ptr<history::Keeper> keeper;

  Fixture() {
    std::filesystem::create_directories(out);
    keeper = std::make_unique<history::Keeper>(db, history::Retention{}, log::Logger());
  }

  // Scans "down.example" fail; every other server answers with the demo estate.
  std::unique_ptr<Scheduler> scheduler() {
    Scheduler::Deps deps;
    deps.clock = [this] { return now; };
    deps.outputRoot = root;
    deps.tryBusy = [this]() -> std::optional<std::function<void()>> {
      if (busy) return std::nullopt;
      busy = true;
      return [this] { busy = false; };
    };
    deps.scan = [this](const base::Context&,
                       const edition::Credentials& c) -> base::Result<edition::InventoryPtr> {
      ++scans;
      if (onScan) onScan();
      if (c.password != "secret")
        return base::fail("log in to " + c.server + " as " + c.username + ": wrong password");
      if (c.server == "down.example") return base::fail("connect to down.example: connection refused");
      auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(now));
      inv->Source.Kind = "live";
      inv->Source.Server = c.server;
      return edition::InventoryPtr(inv);
    };
    deps.keep = [this](const report::Index& ix) {
      auto kept = keeper->keepNow(ix);
      return kept ? kept->id : int64_t{0};
    };
    auto store = ScheduleStore::open(db);
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return std::make_unique<Scheduler>(std::move(deps), store ? std::move(*store) : nullptr);
  }

  void advance(base::Duration d) { now = now.add(d); }
};

Schedule hourly(const std::string& server, bool files) {
  Schedule s;
  s.server = server;
  s.username = "audit";
  s.every = Every::Hourly;
  s.minute = 0;
  s.workbook = files;
  s.scanFile = files;
  return s;
}

TEST(Scheduler, DueRunsLandInTheHistoryAndInTheFolder) {
  Fixture f;
  auto sched = f.scheduler();
  Schedule s = hourly("vc.example", true);
  s.folder = f.out;
  auto saved = sched->save(s, "secret");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(sched->active());
  EXPECT_GT(saved->next, f.now);
  EXPECT_LE(saved->next, f.now.add(base::kHour));

  sched->tick(base::Context::background());  // not due yet
  EXPECT_EQ(f.scans, 0);
  f.advance(base::kHour);
  sched->tick(base::Context::background());
  ASSERT_EQ(f.scans, 1);

  Entry e = sched->list().front();
  EXPECT_EQ(e.schedule.lastError, "");
  EXPECT_GT(e.schedule.lastScan, 0);
  EXPECT_GT(e.next, f.now);
  auto kept = f.keeper->store()->list();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().id, e.schedule.lastScan);
  EXPECT_EQ(kept->front().server, "vc.example");
  EXPECT_EQ(e.schedule.lastVms, kept->front().figures.vms);
  EXPECT_EQ(e.schedule.lastHosts, kept->front().figures.hosts);
  EXPECT_GT(e.schedule.lastVms, 0);

  // Both files, under their final names only.
  std::vector<std::string> names = stores::testing::names(f.out);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[0].starts_with("kestrelmark-vc.example-all-") && names[0].ends_with(".xlsx")) << names[0];
  EXPECT_TRUE(names[1].starts_with("kestrelmark-vc.example-scan-") && names[1].ends_with(".json"))
      << names[1];
}

TEST(Scheduler, AFailingServerShowsItsErrorAndTheNextRunStillComes) {
  Fixture f;
  auto sched = f.scheduler();
  ASSERT_TRUE(sched->save(hourly("down.example", false), "secret"));
  for (int i = 1; i <= 2; ++i) {
    f.advance(base::kHour);
    sched->tick(base::Context::background());
    EXPECT_EQ(f.scans, i);
    Entry e = sched->list().front();
    EXPECT_EQ(e.schedule.lastError, "connect to down.example: connection refused");
    EXPECT_GT(e.next, f.now);
  }
}

TEST(Scheduler, AFileThatCannotBeWrittenShowsItsErrorAndTheKeptScan) {
  Fixture f;
  auto sched = f.scheduler();
  Schedule s = hourly("vc.example", true);
  s.folder = f.out + "/gone";
  ASSERT_TRUE(sched->save(s, "secret"));
  f.advance(base::kHour);
  sched->tick(base::Context::background());
  Entry e = sched->list().front();
  EXPECT_NE(e.schedule.lastError.find(s.folder), std::string::npos) << e.schedule.lastError;
  // The scan is in the history all the same, and the schedule leads to it.
  auto kept = f.keeper->store()->list();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(e.schedule.lastScan, kept->front().id);
}

// A team service's schedules write only under its schedule folder: a folder
// named absolutely or with ".." is refused at once, one that a link leads
// out of fails the run and writes nothing there, and a relative one is made
// under the root.
TEST(Scheduler, UnderARootOnlyRelativeFoldersThatStayInside) {
  Fixture f;
  TempDir elsewhere;
  f.root = f.dir / "root";
  auto sched = f.scheduler();
  for (const std::string& bad :
       std::vector<std::string>{"/dev", f.out, "../out", "team/../../out", "team\\..\\x"}) {
    Schedule s = hourly("vc.example", true);
    s.folder = bad;
    auto saved = sched->save(s, "secret");
    EXPECT_FALSE(saved) << bad;
  }
  ASSERT_EQ(::mkdir(f.root->c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (*f.root + "/away").c_str()), 0);
  Schedule away = hourly("vc.example", true);
  away.folder = "away";
  ASSERT_TRUE(sched->save(away, "secret"));
  Schedule team = hourly("vc2.example", true);
  team.folder = "team/nightly";
  ASSERT_TRUE(sched->save(team, "secret"));
  f.advance(base::kHour);
  sched->tick(base::Context::background());
  ASSERT_EQ(f.scans, 2);
  for (const Entry& e : sched->list()) {
    if (e.schedule.folder == "away")
      EXPECT_NE(e.schedule.lastError.find("leads out of"), std::string::npos) << e.schedule.lastError;
    else
      EXPECT_EQ(e.schedule.lastError, "");
  }
  EXPECT_TRUE(stores::testing::names(elsewhere.path()).empty());
  EXPECT_EQ(stores::testing::names(*f.root + "/team/nightly").size(), 2u);
}

TEST(Scheduler, ARunWaitsForARunningScanAndMissedRunsAreNotMadeUp) {
  Fixture f;
  auto sched = f.scheduler();
  ASSERT_TRUE(sched->save(hourly("vc.example", false), "secret"));
  f.advance(base::kHour);
  f.busy = true;  // the user's own scan
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 0);
  f.busy = false;
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 1);
  // Five hours without a tick (the computer slept): one run, not five.
  f.advance(5 * base::kHour);
  sched->tick(base::Context::background());
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 2);
  // Paused: nothing runs, and the idle watcher may end the program.
  ASSERT_TRUE(sched->setPaused(sched->list().front().schedule.id, true));
  EXPECT_FALSE(sched->active());
  f.advance(2 * base::kHour);
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 2);
}

TEST(Scheduler, RunNowRunsOncePausedOrWhileARunIsGoing) {
  Fixture f;
  auto sched = f.scheduler();
  auto saved = sched->save(hourly("vc.example", false), "secret");
  ASSERT_TRUE(saved);
  const int64_t id = saved->schedule.id;
  // Paused: the run asked for comes once; the schedule stays paused.
  ASSERT_TRUE(sched->setPaused(id, true));
  ASSERT_TRUE(sched->runNow(id));
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 1);
  Entry e = sched->list().front();
  EXPECT_TRUE(e.schedule.paused);
  EXPECT_GT(e.schedule.lastScan, 0);
  EXPECT_TRUE(e.next.isZero());
  f.advance(2 * base::kHour);
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 1);

  // Asked for again while a run is going: it comes after that run.
  ASSERT_TRUE(sched->setPaused(id, false));
  ASSERT_TRUE(sched->runNow(id));
  bool ask = true;
  f.onScan = [&] {
    if (ask) {
      EXPECT_TRUE(sched->runNow(id));
    }
    ask = false;
  };
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 2);
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 3);
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 3);
  EXPECT_GT(sched->list().front().next, f.now);
}

TEST(Scheduler, ARestartKeepsTheScheduleWithoutItsPassword) {
  Fixture f;
  int64_t id = 0;
  {
    auto sched = f.scheduler();
    auto saved = sched->save(hourly("vc.example", false), "secret");
    ASSERT_TRUE(saved);
    id = saved->schedule.id;
  }
  // The password is nowhere in the database file.
  auto bytes =
      stores::testing::readFile(f.db).value_or("") + stores::testing::readFile(f.db + "-wal").value_or("");
  EXPECT_EQ(bytes.find("secret"), std::string::npos);

  auto sched = f.scheduler();
  auto list = sched->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].schedule.id, id);
  EXPECT_EQ(list[0].schedule.server, "vc.example");
  EXPECT_FALSE(list[0].hasPassword);
  EXPECT_TRUE(list[0].next.isZero());
  EXPECT_FALSE(sched->active());
  f.advance(2 * base::kHour);
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 0);
  EXPECT_FALSE(sched->runNow(id));

  // Entering the password again resumes it.
  Schedule again = list[0].schedule;
  ASSERT_TRUE(sched->save(again, "secret"));
  EXPECT_TRUE(sched->active());
  ASSERT_TRUE(sched->runNow(id));
  sched->tick(base::Context::background());
  EXPECT_EQ(f.scans, 1);
  EXPECT_TRUE(*sched->remove(id));
  EXPECT_TRUE(f.scheduler()->list().empty());
}

}  // namespace
}  // namespace km::plus::schedules

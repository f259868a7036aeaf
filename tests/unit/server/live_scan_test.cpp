/*
 * Checks that a live scan holds one server session at a time and logs out the one it gives up, and
 * that a report state takes a listing only while the inventory it was made from is current. Scans
 * joins a report state, a task runner and a live scan, and sessions report their logouts to a
 * counter in the test. After a session is replaced or dropped, the tests wait for the tasks before
 * they read that counter. Once closing is marked, the count is read straight after load.
 */
#include "server/live_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "server/report_state.hpp"
#include "server/task_runner.hpp"

namespace km::server {
namespace {

struct CountingSession final : LiveSession {
  // Points to a counter outside the session, so the count can be read after the session is gone
  // and can be shared by two sessions. It is atomic because a logout may run on a task's thread.
  std::atomic<int>* logouts;
  explicit CountingSession(std::atomic<int>* n) : logouts(n) {}
  base::Status logout(const base::Context&) override {
    ++*logouts;
    return {};
  }
  std::string serverName() const override { return "vc01"; }
  std::string userName() const override { return "admin"; }
};

// A report state, a live scan and their task runner, with a builder that
// makes an empty report.
struct Scans {
  // The order of the members matters: live is built from reports, tasks and log, so it must come
  // after them and is destroyed before them.
  log::Logger log;
  TaskRunner tasks{log};
  // The clock stands still at the Unix epoch.
  ReportState reports{nullptr, [] { return base::Time::fromUnixNanos(0); }};
  LiveScan live{reports, tasks, log, base::Context::background().child()};
  Scans() {
    reports.setBuilder(
        [](const InventoryPtr&, const base::Time&) { return std::make_shared<report::Report>(); });
  }
  // Runs before any member is destroyed, so no task is left working on a live scan or report state
  // that is gone.
  ~Scans() { tasks.waitAll(); }
};

// Each call makes a new object. The tests tell inventories apart by pointer, since their contents
// are equal.
InventoryPtr emptyInventory() { return std::make_shared<const inventory::Inventory>(); }

TEST(LiveScan, ALoadReplacesTheSessionAndLogsTheOldOneOut) {
  Scans s;
  std::atomic<int> logouts{0};
  auto first = std::make_shared<CountingSession>(&logouts);
  s.live.load(emptyInventory(), first);
  EXPECT_EQ(s.live.session(), first);
  // The revision starts at 0 and goes up by one with each load.
  EXPECT_EQ(s.reports.revision(), 1u);
  s.live.load(emptyInventory(), nullptr);  // an import: no session
  s.tasks.waitAll();
  EXPECT_EQ(s.live.session(), nullptr);
  EXPECT_EQ(logouts.load(), 1);
  EXPECT_EQ(s.reports.revision(), 2u);
}

TEST(LiveScan, OnceClosingASessionIsLoggedOutInsteadOfKept) {
  Scans s;
  std::atomic<int> logouts{0};
  s.live.markClosing();
  s.live.load(emptyInventory(), std::make_shared<CountingSession>(&logouts));
  // There is no wait for tasks before this line, so the logout has to be finished when load
  // returns.
  EXPECT_EQ(logouts.load(), 1);
  EXPECT_EQ(s.live.session(), nullptr);
  EXPECT_EQ(s.reports.revision(), 0u);     // nothing was loaded
  s.live.load(emptyInventory(), nullptr);  // a scan file still opens
  EXPECT_EQ(s.reports.revision(), 1u);
}

TEST(LiveScan, DropSessionOnlyDropsTheLiveOne) {
  Scans s;
  std::atomic<int> logouts{0};
  auto live = std::make_shared<CountingSession>(&logouts);
  // Shares the counter with the live session, so the final count of 1 also shows that the refused
  // session was not logged out.
  auto other = std::make_shared<CountingSession>(&logouts);
  s.live.load(emptyInventory(), live);
  ASSERT_TRUE(s.reports.startPending(s.reports.inventory(), {"files"}, {}));
  EXPECT_FALSE(s.live.dropSession(other));
  EXPECT_TRUE(s.reports.pending());  // a refused drop leaves the listing alone
  EXPECT_TRUE(s.live.dropSession(live));
  s.tasks.waitAll();
  EXPECT_EQ(s.live.session(), nullptr);
  // Dropping the live session ends the pending listing as well.
  EXPECT_FALSE(s.reports.pending());
  EXPECT_EQ(logouts.load(), 1);
  EXPECT_TRUE(s.reports.shown().report);  // the report stays loaded
}

TEST(ReportState, AListingSwapsInOnlyWhileItsInventoryIsCurrent) {
  Scans s;
  auto scanned = emptyInventory();
  s.reports.load(scanned, {});
  ASSERT_TRUE(s.reports.startPending(scanned, {"files", "orphans"}, {}));
  // Equal contents are not enough: a different inventory object is refused.
  EXPECT_FALSE(s.reports.startPending(emptyInventory(), {"files"}, {}));  // not the current one
  // The inventory is current here, so the refusal comes from the check function returning false,
  // and the listing stays pending.
  EXPECT_FALSE(s.reports.swapIfCurrent(scanned, emptyInventory(), [] { return false; }, {}));  // stopped
  EXPECT_TRUE(s.reports.pending());

  s.reports.load(emptyInventory(), {});  // an import came in meanwhile
  EXPECT_FALSE(s.reports.pending());
  uint64_t rev = s.reports.revision();
  // Without a check function the outcome rests on the inventory alone, and the scanned one has
  // been replaced. A refused swap leaves the revision as it was.
  EXPECT_FALSE(s.reports.swapIfCurrent(scanned, emptyInventory(), {}, {}));
  EXPECT_EQ(s.reports.revision(), rev);

  auto current = s.reports.inventory();
  auto listed = emptyInventory();
  bool ran = false;
  // The last argument is called when the swap succeeds, and the swap counts as one new revision.
  EXPECT_TRUE(s.reports.swapIfCurrent(current, listed, {}, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.reports.inventory(), listed);
  EXPECT_EQ(s.reports.revision(), rev + 1);
}

}  // namespace
}  // namespace km::server

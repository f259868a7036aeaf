// Keeping scans on a task of their own: handing a scan over returns at once,
// and a database that cannot be used gives one warning naming the file while
// scans are still handed over without harm.
#include "plus/history/keeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "demo/demo.hpp"
#include "plus/history/sqlite.hpp"
#include "plus/sources/combine.hpp"
#include "unit/stores/temp_dir.hpp"
#include "vsphere/files.hpp"

namespace km::plus::history {
namespace {

using stores::testing::TempDir;

class Warnings final : public log::Handler {
 public:
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    if (r.level == log::Level::Warn) {
      std::string line = r.message;
      for (const auto& a : r.attrs)
        if (auto s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
      lines_.push_back(line);
    }
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<const report::Index> demoIndex(int64_t secondsAgo) {
  base::Time now = base::Time::unix(base::Time::now().unixSeconds() - secondsAgo);
  return std::make_shared<report::Index>(demo::Inventory(now), now);
}

TEST(HistoryKeeper, StoresOnItsOwnTaskInTheOrderGiven) {
  TempDir dir;
  auto warnings = std::make_shared<Warnings>();
  Keeper keeper(dir / "history.db", {}, log::Logger(warnings));
  ASSERT_TRUE(keeper.store());
  std::vector<std::shared_ptr<const report::Index>> scans = {demoIndex(300), demoIndex(200), demoIndex(100)};
  {
    // Another connection holds the write lock, so nothing can be stored
    // until it lets go: handing the scans over must not wait for that.
    auto other = sqlite::Database::open(dir / "history.db", false, 1000);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
    for (const auto& ix : scans) keeper.submit(ix, true);
    keeper.submit(scans.back(), true);  // the same scan again
    EXPECT_EQ(keeper.waiting(), 4);
    EXPECT_EQ(keeper.generation(), 0);
    ASSERT_TRUE(other->exec("ROLLBACK"));
  }
  keeper.drain();
  EXPECT_EQ(keeper.waiting(), 0);

  auto list = keeper.store()->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(keeper.lastAdded(), list->front().id);
  EXPECT_EQ(keeper.generation(), 3);
  EXPECT_TRUE(warnings->lines().empty());
}

// A lock another program holds for longer than the busy wait (a backup, an
// sqlite3 shell) delays the scan; history stays on and keeps it once the
// lock is gone. Likewise a database locked when the keeper opens it.
TEST(HistoryKeeper, ALongLockDelaysButNeverTurnsHistoryOff) {
  TempDir dir;
  const std::string path = dir / "history.db";
  auto warnings = std::make_shared<Warnings>();
  { Keeper first(path, {}, log::Logger(warnings)); }
  auto other = sqlite::Database::open(path, false, 1000);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
  Keeper keeper(path, {}, log::Logger(warnings));
  EXPECT_FALSE(keeper.store());
  EXPECT_NE(keeper.offReason().find("locked"), std::string::npos) << keeper.offReason();
  ASSERT_TRUE(other->exec("ROLLBACK"));
  ASSERT_TRUE(keeper.store()) << "opened once the lock is gone";
  EXPECT_EQ(keeper.offReason(), "");

  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
  keeper.submit(demoIndex(30), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));  // past the 5-second busy wait
  ASSERT_TRUE(other->exec("ROLLBACK"));
  keeper.drain();
  ASSERT_TRUE(keeper.store()) << keeper.offReason();
  auto list = keeper.store()->list();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  for (const auto& line : warnings->lines())
    EXPECT_EQ(line.find("scan history is off"), std::string::npos) << line;
}

TEST(HistoryKeeper, AnUnusableDatabaseGivesOneWarningAndScansStillGo) {
  TempDir dir;
  const std::string path = dir / "history.db";
  stores::testing::writeFile(path, std::string(4096, '\x7f'));
  auto warnings = std::make_shared<Warnings>();
  Keeper keeper(path, {}, log::Logger(warnings));
  EXPECT_FALSE(keeper.store());
  EXPECT_NE(keeper.offReason().find(path), std::string::npos);
  keeper.submit(demoIndex(10), true);
  keeper.submit(demoIndex(20), true);
  keeper.drain();
  auto lines = warnings->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("scan history is off"), std::string::npos);
  EXPECT_NE(lines[0].find(path + ": file is not a database"), std::string::npos) << lines[0];
}

// The demo estate as live vCenter `server`, collected `secondsAgo`; with its
// datastore files still being listed when `listing`.
std::shared_ptr<const inventory::Inventory> liveScan(const std::string& server, int64_t secondsAgo,
                                                     bool listing = false) {
  base::Time at = base::Time::unix(base::Time::now().unixSeconds() - secondsAgo);
  auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(at));
  inv->Source.Kind = inventory::kSourceLive;
  inv->Source.Server = server;
  inv->Source.InstanceID = "uuid-" + server;
  if (listing) {
    inv->Files.setAbsent();
    inv->NotCollected.push_back("files");
    inv->NotCollectedReasons["files"] = std::string(vsphere::kFilesStillListed);
  }
  return inv;
}

std::shared_ptr<const report::Index> combinedIndex(
    std::vector<std::shared_ptr<const inventory::Inventory>> scans) {
  std::vector<sources::Part> parts;
  for (const auto& s : scans) parts.push_back(sources::split(*s).front());
  auto combined = std::make_shared<const inventory::Inventory>(*sources::combine(parts));
  return std::make_shared<report::Index>(combined, combined->AsOf(base::Time::now()));
}

TEST(HistoryKeeper, EachCollectionOfEachVCenterIsKeptOnceAfterItsListing) {
  TempDir dir;
  Keeper keeper(dir / "history.db", {}, log::Logger());
  ASSERT_TRUE(keeper.store());
  auto count = [&] {
    keeper.drain();
    auto list = keeper.store()->list();
    return list ? list->size() : size_t(0);
  };
  auto a = liveScan("vc-a", 600, true), b = liveScan("vc-b", 590);
  // vc-a still lists its files: only vc-b is kept, as its own scan.
  keeper.submit(combinedIndex({a, b}));
  EXPECT_EQ(count(), 1u);
  a = liveScan("vc-a", 600);
  keeper.submit(combinedIndex({a, b}));
  EXPECT_EQ(count(), 2u);
  // The same report rebuilt, with a source removed, or one source opened
  // again from a file: nothing new.
  keeper.submit(combinedIndex({a, b}));
  keeper.submit(combinedIndex({a}));
  auto alone = std::make_shared<inventory::Inventory>(*a);
  alone->MarkImported();
  keeper.submit(std::make_shared<report::Index>(alone, alone->AsOf(base::Time::now())));
  EXPECT_EQ(count(), 2u);

  // A refresh of both: one new scan per source, each listed in full.
  auto a2 = liveScan("vc-a", 100), b2 = liveScan("vc-b", 90, true);
  keeper.submit(combinedIndex({a2, b2}));  // vc-b's files still listing
  b2 = liveScan("vc-b", 90);
  keeper.submit(combinedIndex({a2, b2}));
  ASSERT_EQ(count(), 4u);
  auto list = keeper.store()->list();
  ASSERT_TRUE(list);
  std::vector<std::string> servers;
  for (const ScanInfo& s : *list) {
    servers.push_back(s.server);
    ASSERT_EQ(s.sources.size(), 1u);
    EXPECT_EQ(s.sources[0].server, s.server);
    EXPECT_EQ(s.filesComplete, std::optional<bool>(true));
    EXPECT_GT(s.figures.vms, 0);
    EXPECT_GT(s.figures.hosts, 0);
  }
  EXPECT_EQ(servers, (std::vector<std::string>{"vc-b", "vc-a", "vc-b", "vc-a"}));

  // A scan whose listing ended with datastores unlisted is kept, and says so.
  auto partial = std::make_shared<inventory::Inventory>(*liveScan("vc-c", 50));
  partial->FilesUnlisted.push_back({"", "ds-x", "timed out"});
  keeper.submit(std::make_shared<report::Index>(partial, partial->AsOf(base::Time::now())));
  ASSERT_EQ(count(), 5u);
  EXPECT_EQ(keeper.store()->list()->front().filesComplete, std::optional<bool>(false));
}

}  // namespace
}  // namespace km::plus::history

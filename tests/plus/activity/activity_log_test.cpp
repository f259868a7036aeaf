// The activity log: each entry goes to the server log, to memory and to the
// history database (where it outlives the program and is aged out with the
// scans' retention), and it works on without a database.
#include "plus/activity/activity_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "plus/history/store.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::activity {
namespace {

using stores::testing::TempDir;

class Lines final : public log::Handler {
 public:
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    std::string line = r.message;
    for (const auto& a : r.attrs)
      if (auto s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<std::string> summary(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.account + " " + e.action + " " + e.detail);
  return out;
}

TEST(ActivityLog, KeepsEachEntryInTheServerLogMemoryAndTheHistory) {
  TempDir dir;
  std::string path = dir / "history.db";
  auto store = history::Store::open(path, {});
  ASSERT_TRUE(store) << store.error().message();
  auto lines = std::make_shared<Lines>();
  {
    ActivityLog log{log::Logger(lines)};
    log.record("ops1", action::kSignIn, "127.0.0.1");  // before the database is there
    ASSERT_TRUE(log.attach(path, 400));
    log.record("ops2", action::kCloseScan, "vc1.example");
    log.record("ops1", action::kKeepScan);
    EXPECT_EQ(log.last(), 3);
    EXPECT_EQ(log.lastReportAccount(), "ops2");
    EXPECT_EQ(summary(log.since(1)),
              (std::vector<std::string>{"ops2 close-scan vc1.example", "ops1 keep-scan "}));
    log.flush();
    EXPECT_TRUE(log.persistent());
  }
  EXPECT_NE(std::find(lines->lines().begin(), lines->lines().end(),
                      "activity user=ops2 action=close-scan detail=vc1.example"),
            lines->lines().end());

  // A later run reads them back from the database, newest first.
  ActivityLog again{log::Logger()};
  ASSERT_TRUE(again.attach(path, 400));
  auto kept = again.newest(10);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(summary(*kept), (std::vector<std::string>{"ops1 keep-scan ", "ops2 close-scan vc1.example",
                                                      "ops1 sign-in 127.0.0.1"}));
  EXPECT_FALSE((*kept)[0].at.isZero());
  EXPECT_EQ(summary(*again.newest(1)).size(), 1u);
}

TEST(ActivityLog, AgesOutWithTheScansRetention) {
  TempDir dir;
  std::string path = dir / "history.db";
  ASSERT_TRUE(history::Store::open(path, {}));
  const base::Time now = base::Time::now();
  std::atomic<int64_t> at{now.unixNanos() - 30 * 86400 * base::kSecond};
  ActivityLog log{log::Logger(), [&] { return base::Time::fromUnixNanos(at.load()); }};
  ASSERT_TRUE(log.attach(path, 7));
  log.record("ops1", action::kConnect, "old");
  log.flush();
  at = now.unixNanos();
  for (int i = 0; i < 120; ++i) log.record("ops2", action::kRefresh, "new");
  log.flush();
  auto kept = log.newest(1000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 120u);
  for (const auto& e : *kept) EXPECT_EQ(e.detail, "new");
}

TEST(ActivityLog, WithoutADatabaseKeepsTheNewestInMemory) {
  ActivityLog log{log::Logger()};
  for (size_t i = 0; i < ActivityLog::kRecent + 5; ++i) log.record("", action::kOpenDemo, std::to_string(i));
  EXPECT_FALSE(log.persistent());
  auto kept = log.newest(3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(summary(*kept),
            (std::vector<std::string>{" open-demo 1004", " open-demo 1003", " open-demo 1002"}));
  EXPECT_EQ(log.since(0).size(), ActivityLog::kRecent);
  EXPECT_EQ(log.since(0).front().seq, 6);
  EXPECT_TRUE(changesReport(action::kOpenDemo));
  EXPECT_FALSE(changesReport(action::kSignIn));
}

}  // namespace
}  // namespace km::plus::activity

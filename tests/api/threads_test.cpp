// Threads over a long session: scan jobs, logouts of replaced sessions and
// connections come and go without leaving threads (and their stacks) behind.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "report/model.hpp"

namespace km::apitest {
namespace {

struct Mapping {
  uintptr_t lo = 0, hi = 0;
  std::string perms;
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string range;
    Mapping m;
    ls >> range >> m.perms;
    auto dash = range.find('-');
    m.lo = std::stoull(range.substr(0, dash), nullptr, 16);
    m.hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    out.push_back(std::move(m));
  }
  return out;
}

// The size of the read-write mapping that holds a thread's stack.
size_t stackMappingSize() {
  uintptr_t where = 0;
  std::thread([&] {
    int local = 0;
    where = reinterpret_cast<uintptr_t>(&local);
  }).join();
  for (const auto& m : mappings())
    if (m.lo <= where && where < m.hi) return m.hi - m.lo;
  return 0;
}

// Thread stacks still mapped: a read-write mapping of a stack's size right
// above a guard page, as the C library lays a thread's stack out. A thread
// that has ended but was never joined keeps its stack.
size_t mappedStacks(size_t stackSize) {
  const auto maps = mappings();
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  size_t n = 0;
  for (size_t i = 1; i < maps.size(); ++i) {
    const auto &guard = maps[i - 1], &stack = maps[i];
    if (guard.perms.starts_with("---") && guard.hi - guard.lo == page && guard.hi == stack.lo &&
        stack.perms.starts_with("rw") && stack.hi - stack.lo == stackSize)
      ++n;
  }
  return n;
}

// Checks that mappedStacks sees the stacks of threads that ended unjoined,
// so that a count that does not grow means something.
void expectLeaksSeen(size_t stackSize) {
  std::vector<std::thread> ended;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) ended.emplace_back([&] { ++done; });
  while (done.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(mappedStacks(stackSize), 20u) << "the stack layout was not recognised";
  for (auto& t : ended) t.join();
}

void waitIdle(server::Server& srv) {
  for (int i = 0; i < 1000 && srv.tasks().running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(srv.tasks().running(), 0u);
}

struct QuickSession final : server::LiveSession {
  std::atomic<int>* logouts;
  explicit QuickSession(std::atomic<int>* n) : logouts(n) {}
  base::Status logout(const base::Context&) override {
    ++*logouts;
    return {};
  }
  std::string serverName() const override { return "vc01"; }
  std::string userName() const override { return "admin"; }
};

// The stacks mapped once the threads that have finished are gone (they may
// still be on their way out a moment after their task ended).
size_t settledStacks(size_t stackSize, size_t limit) {
  size_t n = mappedStacks(stackSize);
  for (int i = 0; i < 500 && n > limit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = mappedStacks(stackSize);
  }
  return n;
}

constexpr int kRounds = 150;
constexpr int kJobs = 40;
// Stacks the C library keeps cached for reuse, and the last finished task's.
constexpr size_t kSlack = 12;

TEST(Threads, ReplacedSessionsAreLoggedOutWithoutThreadsPilingUp) {
  Harness h;
  h.srv->reports().setBuilder(
      [](const server::InventoryPtr&, const base::Time&) { return std::make_shared<report::Report>(); });
  const size_t size = stackMappingSize();
  ASSERT_GT(size, 0u);
  expectLeaksSeen(size);
  const size_t before = mappedStacks(size);
  std::atomic<int> logouts{0};
  auto inv = std::make_shared<const inventory::Inventory>();
  for (int i = 0; i < kRounds; ++i) h.srv->live().load(inv, std::make_shared<QuickSession>(&logouts));
  waitIdle(*h.srv);
  EXPECT_EQ(logouts.load(), kRounds - 1);  // every one but the current
  EXPECT_LE(settledStacks(size, before + kSlack), before + kSlack);
}

TEST(Threads, FailedScanJobsAndRequestsLeaveNoThreadsBehind) {
  Harness h;
  const size_t size = stackMappingSize();
  const size_t before = mappedStacks(size);
  for (int i = 0; i < kJobs; ++i) {
    auto r = h.post("/api/connect", R"({"server":"127.0.0.1:1","username":"root","password":"pw"})");
    ASSERT_EQ(r.status, 502) << r.body;
    ASSERT_EQ(h.get("/api/state").status, 200);
  }
  waitIdle(*h.srv);
  EXPECT_LE(settledStacks(size, before + kSlack), before + kSlack);
}

// Freeing the inventory and report of a large estate takes most of a second;
// it happens after the state lock is released, so requests do not wait.
TEST(Threads, RequestsDoNotWaitWhileAReplacedReportIsFreed) {
  Harness h;
  std::atomic<bool> freeing{false}, release{false}, freed{false};
  std::atomic<int> built{0};
  h.srv->reports().setBuilder(
      [&](const server::InventoryPtr&, const base::Time&) -> std::shared_ptr<report::Report> {
        if (built++ > 0) return std::make_shared<report::Report>();
        // The first report takes (up to 5 s) to free, until released.
        return std::shared_ptr<report::Report>(new report::Report(), [&](report::Report* r) {
          freeing = true;
          for (int i = 0; i < 500 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          delete r;
          freed = true;
        });
      });
  auto inv = std::make_shared<const inventory::Inventory>();
  h.srv->live().load(inv, nullptr);
  std::thread replace([&] { h.srv->live().load(std::make_shared<const inventory::Inventory>(), nullptr); });
  while (!freeing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto r = h.get("/api/state");
  bool answeredWhileFreeing = !freed.load();
  release = true;
  replace.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(answeredWhileFreeing);
  h.srv->reports().unload();
}

// Many readers of one report at once (the views, row details and their
// shared caches, exports) while the estate is loaded again and again: every
// answer is whole, and under ThreadSanitizer nothing races.
TEST(Threads, ReadersShareAReportWhileItIsReplaced) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      const char* views[] = {"vms", "hosts", "clusters", "health", "datastores", "overcommit"};
      for (int i = 0; !stop.load() || i < 3; ++i) {
        std::string id = views[(i + t) % std::size(views)];
        for (const std::string& path : {std::string("/api/overview"), std::string("/api/views"),
                                        "/api/views/" + id, "/api/export/csv/" + id}) {
          auto r = h.get(path);
          if (r.status != 200) ++bad;
        }
        auto view = h.get("/api/views/vms");
        if (view.status != 200) continue;
        auto rev = view.json().as_object().at("rev").to_number<uint64_t>();
        for (int row = 0; row < 3; ++row) {
          auto d = h.get("/api/views/vms/rows/" + std::to_string(row) + "?rev=" + std::to_string(rev));
          if (d.status != 200 && d.status != 412) ++bad;  // 412: reloaded meanwhile
        }
      }
    });
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(h.post("/api/demo").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace km::apitest

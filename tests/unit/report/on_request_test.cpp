// The large views are built on their first request: the view list counts
// their rows exactly without building them, their rows equal those of the
// build that makes every view at once, and concurrent first requests build
// a view once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "demo/demo.hpp"
#include "report/build.hpp"
#include "report/index.hpp"
#include "report/overview.hpp"
#include "report/registry.hpp"
#include "unit/report/json_text.hpp"

namespace km::report {
namespace {

const base::Time kNow = base::Time::unix(1732095000);

using Estate = std::shared_ptr<const inventory::Inventory>;

Estate demoEstate() { return std::make_shared<const inventory::Inventory>(demo::Inventory(kNow)); }

// The demo estate with the cases the counts must get right: templates that
// carry disks, NICs, partitions, media and snapshots (the per-VM views leave
// templates out), VMs and hosts with empty lists, datastores whose files
// could not be listed, a view that was not collected, and a VM on a host the
// scan does not know.
Estate oddEstate() {
  inventory::Inventory inv = demo::Inventory(kNow);
  inventory::VM full = inv.VMs.front();
  for (const auto& vm : inv.VMs) {
    if (vm.Disks.size() > full.Disks.size()) full = vm;
  }
  inventory::VM tmpl = full;
  tmpl.Name = "odd-template";
  tmpl.Template = true;
  tmpl.Partitions = full.Partitions;
  tmpl.NICs.resize(3, full.NICs.empty() ? inventory::NIC{} : full.NICs.front());
  tmpl.Media.resize(2);
  tmpl.Snapshots.resize(2);
  inv.VMs.push_back(tmpl);
  inventory::VM bare = full;
  bare.Name = "odd-bare";
  bare.Disks.clear();
  bare.Partitions.clear();
  bare.NICs.clear();
  bare.Media.clear();
  bare.Snapshots.clear();
  bare.Host = "no-such-host";
  inv.VMs.insert(inv.VMs.begin(), bare);
  inventory::Host empty = inv.Hosts.front();
  empty.Name = "odd-host";
  empty.HBAs.clear();
  empty.Multipaths.clear();
  empty.PortGroups.clear();
  empty.VMKernels.clear();
  empty.NICs.clear();
  inv.Hosts.push_back(empty);
  inv.FilesUnlisted.push_back({"", "odd-datastore", "Permission denied."});
  if (!inv.Files.empty()) inv.Files.pop_back();
  inv.NotCollected.push_back("partitions");
  inv.NotCollectedReasons["partitions"] = "Not collected.";
  return std::make_shared<const inventory::Inventory>(std::move(inv));
}

// The demo estate repeated until the per-VM views are long enough to be
// built in ranges on the pool.
Estate grownEstate() {
  inventory::Inventory inv = demo::Inventory(kNow);
  const auto vms = inv.VMs;
  for (int copy = 1; inv.VMs.size() < 20000; ++copy)
    for (auto vm : vms) {
      vm.Name += "-" + std::to_string(copy);
      inv.VMs.push_back(std::move(vm));
    }
  return std::make_shared<const inventory::Inventory>(std::move(inv));
}

struct Case {
  const char* name;
  Estate (*estate)();
};
const Case kEstates[] = {
    {"empty", [] { return std::make_shared<const inventory::Inventory>(); }},
    {"demo", &demoEstate},
    {"odd cases", &oddEstate},
    {"grown", &grownEstate},
};

TEST(OnRequest, EveryCounterCountsTheRowsItsBuilderMakes) {
  size_t counted = 0;
  for (const Case& c : kEstates) {
    SCOPED_TRACE(c.name);
    Index ix(c.estate(), kNow);
    for (const ViewDef& def : registry()) {
      if (!def.count) continue;
      ++counted;
      EXPECT_EQ(def.count(ix), def.rows(ix).size()) << def.id;
    }
  }
  // The largest views are among those built on request.
  for (std::string_view id : {"files", "disks", "partitions", "nics", "health", "vms"})
    EXPECT_NE(viewSpec(id)->count, nullptr) << id;
  EXPECT_GT(counted, 0u);
}

TEST(OnRequest, ListCountsAndRowsEqualTheWholeBuild) {
  for (const Case& c : kEstates) {
    SCOPED_TRACE(c.name);
    Estate inv = c.estate();
    Report lazy = Build(inv, kNow);
    Report whole = Build(inv, kNow, LargeViews::Now);
    // The list first, before any view is asked for.
    std::vector<Summary> listed = lazy.Summaries();
    ASSERT_EQ(listed.size(), whole.viewCount());
    EXPECT_EQ(json(*lazy.Overview), json(*whole.Overview));
    for (size_t i = 0; i < whole.viewCount(); ++i) {
      const View& w = whole.viewAt(i);
      SCOPED_TRACE(w.ID);
      EXPECT_EQ(json(listed[i]), json(whole.Summaries()[i]));
      EXPECT_EQ(listed[i].Count, static_cast<int64_t>(w.Rows.size()));
      const View* v = lazy.view(w.ID);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(json(*v), json(w));
      EXPECT_EQ(v->Hidden, w.Hidden);
      for (size_t r = 0; r < w.Rows.size(); r += 1 + w.Rows.size() / 5)
        EXPECT_EQ(json(*lazy.RowDetail(w.ID, static_cast<int64_t>(r))), json(w.Rows[r].Detail())) << r;
      EXPECT_FALSE(lazy.RowDetail(w.ID, static_cast<int64_t>(w.Rows.size())));
    }
    EXPECT_EQ(json(lazy.Summaries().back()), json(listed.back()));
  }
}

TEST(OnRequest, ConcurrentFirstRequestsBuildOnce) {
  std::atomic<int> fills = 0;
  Report r;
  View head;
  head.ID = "slow";
  r.addOnRequest(std::move(head), 3, [&](View& v) {
    ++fills;
    // Long enough that every reader arrives while the rows are being made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) v.Rows.push_back(makeRow(DetailFn(), Cell::copy(std::to_string(i))));
  });
  EXPECT_EQ(r.Summaries().front().Count, 3);
  constexpr int kReaders = 8;
  std::latch start(kReaders);
  std::vector<const View*> seen(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = t % 2 ? r.view("slow") : &r.viewAt(0);
      EXPECT_EQ(seen[t]->Rows.size(), 3u);
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(fills, 1);
  for (const View* v : seen) EXPECT_EQ(v, seen.front());
  EXPECT_EQ(seen.front()->Rows[2].Cells[0].text(), "2");
}

// The real views under concurrent first requests, with the pool busy with
// their ranges: each is built once and equals the whole build.
TEST(OnRequest, ConcurrentFirstRequestsOfRealViews) {
  Estate inv = grownEstate();
  Report lazy = Build(inv, kNow);
  Report whole = Build(inv, kNow, LargeViews::Now);
  constexpr int kReaders = 8;
  std::latch start(kReaders);
  std::vector<std::vector<const View*>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each reader walks the views from a different place.
      for (size_t k = 0; k < lazy.viewCount(); ++k)
        seen[t].push_back(&lazy.viewAt((k + static_cast<size_t>(t) * 7) % lazy.viewCount()));
    });
  for (auto& t : readers) t.join();
  for (int t = 1; t < kReaders; ++t)
    for (size_t k = 0; k < lazy.viewCount(); ++k) {
      size_t i = (k + static_cast<size_t>(t) * 7) % lazy.viewCount();
      EXPECT_EQ(seen[t][k], &lazy.viewAt(i));
    }
  for (size_t i = 0; i < whole.viewCount(); ++i) EXPECT_EQ(json(lazy.viewAt(i)), json(whole.viewAt(i)));
}

TEST(OnRequest, BuildAllAndTakeViews) {
  Report r = Build(demoEstate(), kNow);
  r.buildAll();
  std::vector<Summary> listed = r.Summaries();
  std::vector<View> views = r.takeViews();
  ASSERT_EQ(views.size(), listed.size());
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].ID, listed[i].ID);
    EXPECT_EQ(static_cast<int64_t>(views[i].Rows.size()), listed[i].Count) << views[i].ID;
  }
  EXPECT_EQ(r.viewCount(), 0u);
  EXPECT_EQ(r.view("vms"), nullptr);
}

}  // namespace
}  // namespace km::report

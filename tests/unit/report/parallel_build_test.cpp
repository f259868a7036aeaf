// The report built on every core equals the one built on one thread, view by
// view and cell by cell, on an estate large enough that the long views and
// the health checks are split into ranges.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/pool.hpp"
#include "demo/demo.hpp"
#include "report/build.hpp"
#include "report/overview.hpp"
#include "unit/report/json_text.hpp"

namespace km::report {
namespace {

const base::Time kNow = base::Time::unix(1732095000);

// The demo estate with its VMs and files repeated under new names until
// there are at least `vms` VMs.
std::shared_ptr<const inventory::Inventory> grownDemo(size_t vms) {
  inventory::Inventory inv = demo::Inventory(kNow);
  const auto baseVMs = inv.VMs;
  const auto baseFiles = inv.Files;
  for (int copy = 1; inv.VMs.size() < vms; ++copy) {
    std::string tag = "-" + std::to_string(copy);
    for (auto vm : baseVMs) {
      vm.Name += tag;
      inv.VMs.push_back(std::move(vm));
    }
    for (auto f : baseFiles) {
      f.Path += tag;
      inv.Files.push_back(std::move(f));
    }
  }
  return std::make_shared<const inventory::Inventory>(std::move(inv));
}

TEST(ParallelBuild, EqualsSequentialViewByViewCellByCell) {
  base::Pool& pool = base::Pool::shared();
  auto inv = grownDemo(40000);
  pool.setParallelism(1);
  Report one = Build(inv, kNow, LargeViews::Now);
  pool.setParallelism(pool.size());
  Report all = Build(inv, kNow, LargeViews::Now);

  ASSERT_EQ(one.viewCount(), all.viewCount());
  ASSERT_GT(one.view("vms")->Rows.size(), 2 * 8192u) << "too small to be split";
  for (size_t v = 0; v < one.viewCount(); ++v) {
    const View& a = one.viewAt(v);
    const View& b = all.viewAt(v);
    SCOPED_TRACE(a.ID);
    EXPECT_EQ(a.ID, b.ID);
    EXPECT_EQ(a.Columns, b.Columns);
    EXPECT_EQ(a.Note, b.Note);
    EXPECT_EQ(a.Partial, b.Partial);
    EXPECT_EQ(a.Collected, b.Collected);
    EXPECT_EQ(a.Hidden, b.Hidden);
    ASSERT_EQ(a.Rows.size(), b.Rows.size());
    size_t wrong = 0, first = a.Rows.size();
    for (size_t i = 0; i < a.Rows.size(); ++i)
      if (a.Rows[i].Cells != b.Rows[i].Cells && wrong++ == 0) first = i;
    EXPECT_EQ(wrong, 0u) << "first at row " << first;
    // Details point at the same records: compare a spread of rows.
    for (size_t i = 0; i < a.Rows.size(); i += 1 + a.Rows.size() / 7)
      EXPECT_EQ(json(a.Rows[i].Detail()), json(b.Rows[i].Detail())) << "row " << i;
    if (!a.Rows.empty()) {
      EXPECT_EQ(json(a.Rows.back().Detail()), json(b.Rows.back().Detail()));
    }
  }
  EXPECT_EQ(json(*one.Overview), json(*all.Overview));
}

}  // namespace
}  // namespace km::report

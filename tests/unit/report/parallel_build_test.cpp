// The report built on every core equals the one built on one thread, view by
// view and cell by cell, on an estate large enough that the long views and
// the health checks are split into ranges.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "demo/demo.hpp"
#include "report/build.hpp"
#include "report/findings.hpp"
#include "report/index.hpp"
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

// Runs fn at a parallelism of one, then on every thread of the pool.
template <class Fn>
auto oneThenAll(Fn&& fn) {
  base::Pool& pool = base::Pool::shared();
  pool.setParallelism(1);
  auto one = fn();
  pool.setParallelism(pool.size());
  auto all = fn();
  return std::pair(std::move(one), std::move(all));
}

// Long lists of every kind the health checks read, so that each check's
// list is split into several ranges, with hits of all three severities in
// each.
std::shared_ptr<const inventory::Inventory> checkedEstate() {
  inventory::Inventory inv;
  for (int i = 0; i < 9000; ++i) {
    inventory::Host h;
    h.Name = "esx" + std::to_string(i);
    h.Version = i % 3 == 0 ? "7.0.3" : "8.0.2";
    h.ConnectionState = "connected";
    h.InMaintenance = i % 5 == 0;
    h.BootTime = kNow.add(-(i % 2 ? 400 : 10) * 24 * base::kHour);
    inv.Hosts.push_back(std::move(h));
  }
  for (int i = 0; i < 9000; ++i) {
    inventory::Datastore ds;
    ds.Name = "ds" + std::to_string(i);
    ds.CapacityBytes = 1000;
    ds.FreeBytes = i % 4 == 0 ? 50 : i % 4 == 1 ? 120 : 500;
    ds.Accessible = i % 7 != 0;
    inv.Datastores.push_back(std::move(ds));
  }
  for (int i = 0; i < 20000; ++i) {
    inventory::VM vm;
    vm.Name = "vm" + std::to_string(i % 15000);  // some names twice
    vm.PowerState = "poweredOn";
    vm.Host = "esx" + std::to_string(i % 9000);
    vm.HWVersion = i % 2 ? "vmx-10" : "vmx-20";
    vm.Tools.Status = i % 3 ? "toolsOk" : "toolsNotRunning";
    vm.Tools.VersionStatus = "guestToolsCurrent";
    vm.BalloonedMB = i % 4 == 1 ? 100 : 0;
    inv.VMs.push_back(std::move(vm));
  }
  for (int i = 0; i < 70000; ++i) {
    inventory::DatastoreFile f;
    f.Datastore = "ds" + std::to_string(i % 9000);
    f.Path = "[ds] f" + std::to_string(i) + ".vmdk";
    f.SizeBytes = i;
    if (i % 5 == 0) f.Orphan = "not in use";
    inv.Files.push_back(std::move(f));
  }
  for (int i = 0; i < 50; ++i) {
    inventory::License l;
    l.Name = "licence " + std::to_string(i);
    l.Total = 10;
    l.Used = i % 2 ? 20 : 5;
    l.Expires = kNow.add((i % 3 ? 30 : -30) * 24 * base::kHour);
    inv.Licenses.push_back(std::move(l));
  }
  return std::make_shared<const inventory::Inventory>(std::move(inv));
}

TEST(ParallelBuild, FindingsSplitAcrossRangesComeInTheSequentialOrder) {
  auto inv = checkedEstate();
  Index ix(inv, kNow);
  auto [one, all] = oneThenAll([&] { return computeFindings(ix); });
  ASSERT_EQ(one.size(), all.size());
  std::set<std::string_view> rules;
  for (size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(one[i].Rule, all[i].Rule);
    ASSERT_EQ(one[i].Object, all[i].Object);
    ASSERT_EQ(one[i].Text, all[i].Text);
    rules.insert(one[i].Rule);
  }
  // Every check took part, and its hits tie with those of the others.
  for (std::string_view r :
       {"esxi-eos", "host-state", "host-uptime", "ds-full", "ds-low", "ds-down", "tools-down", "mem-balloon",
        "hw-behind", "license-over", "license-lapsed", "license-expiry", "orphan"})
    EXPECT_TRUE(rules.contains(r)) << r;
  // Worst first; within a severity, in check order: VMs, hosts, datastores,
  // licences, files.
  auto rank = [](const Finding& f) {
    return f.Severity == Tone::Crit ? 0 : f.Severity == Tone::Warn ? 1 : 2;
  };
  auto family = [](const Finding& f) {
    const std::string_view r = f.Rule;
    if (r == "orphan") return 4;
    if (r.starts_with("license")) return 3;
    if (r.starts_with("ds-")) return 2;
    if (r == "esxi-eos" || r.starts_with("host-")) return 1;
    return 0;
  };
  for (size_t i = 1; i < one.size(); ++i) {
    ASSERT_LE(rank(one[i - 1]), rank(one[i])) << i;
    if (rank(one[i - 1]) == rank(one[i])) {
      ASSERT_LE(family(one[i - 1]), family(one[i])) << i;
    }
  }
}

TEST(ParallelBuild, AttentionCountsDistinctObjectsAsOnePass) {
  // Objects repeat within a rule and recur under other rules; one rule has a
  // single object throughout.
  std::vector<Finding> fs;
  for (int i = 0; i < 90000; ++i) {
    const int k = i % 3;
    const std::string_view key = k == 0 ? "snap-old" : k == 1 ? "guest-low" : "e1000";
    const Rule* r = rule(key);
    std::string object = k == 2 ? "same" : "vm" + std::to_string(i % (k == 0 ? 7001 : 45000));
    fs.push_back(Finding{r->severity, r->key, std::move(object), "text", "fix", r->view, {}});
  }
  auto [one, all] = oneThenAll([&] { return attention(fs); });
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(one[0].sub, "vm0, vm3, vm6 and 6998 more");
  EXPECT_EQ(one[1].sub, "vm1, vm4, vm7 and 14997 more");
  EXPECT_EQ(one[2].sub, "same");
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].title, all[i].title);
    EXPECT_EQ(one[i].sub, all[i].sub);
  }
}

TEST(ParallelBuild, IndexLookupsEqualOnAnyNumberOfThreads) {
  // Two origins with the same names; VMs whose disks repeat a datastore or
  // their home, NICs that repeat a network or have none.
  inventory::Inventory inv;
  for (int i = 0; i < 40000; ++i) {
    inventory::VM vm;
    vm.Origin = i % 2 ? "A" : "B";
    vm.Name = "vm" + std::to_string(i);
    vm.Host = "esx" + std::to_string(i % 97);
    vm.ResourcePool = "pool" + std::to_string(i % 13);
    vm.Datastore = "ds" + std::to_string(i % 31);
    for (int d = 0; d < i % 4; ++d) {
      inventory::Disk disk;
      disk.Datastore = "ds" + std::to_string((i + d * (i % 3)) % 31);
      vm.Disks.push_back(std::move(disk));
    }
    for (int n = 0; n < i % 3; ++n) {
      inventory::NIC nic;
      nic.Network = n == 1 && i % 2 ? "" : "net" + std::to_string(i % 5);
      vm.NICs.push_back(std::move(nic));
    }
    inv.VMs.push_back(std::move(vm));
  }
  for (int i = 0; i < 40000; ++i) {
    inventory::DatastoreFile f;
    f.Origin = i % 3 ? "A" : "B";
    f.Datastore = "ds" + std::to_string(i % 31);
    inv.Files.push_back(std::move(f));
  }
  auto shared = std::make_shared<const inventory::Inventory>(std::move(inv));
  auto [one, all] = oneThenAll([&] { return std::make_unique<Index>(shared, kNow); });
  auto names = [](std::span<const inventory::VM* const> vms) {
    std::vector<std::string> out;
    for (const auto* vm : vms) out.push_back(vm->Name);
    return out;
  };
  size_t filed = 0;
  for (std::string origin : {"A", "B", "C"})
    for (int k = 0; k < 100; ++k) {
      const std::string n = std::to_string(k);
      SCOPED_TRACE(origin + " " + n);
      EXPECT_EQ(names(one->vmsByHost(origin, "esx" + n)), names(all->vmsByHost(origin, "esx" + n)));
      EXPECT_EQ(names(one->vmsByPool(origin, "pool" + n)), names(all->vmsByPool(origin, "pool" + n)));
      EXPECT_EQ(names(one->vmsByDatastore(origin, "ds" + n)), names(all->vmsByDatastore(origin, "ds" + n)));
      EXPECT_EQ(names(one->vmsByNetwork(origin, "net" + n)), names(all->vmsByNetwork(origin, "net" + n)));
      auto fa = one->filesByDatastore(origin, "ds" + n), fb = all->filesByDatastore(origin, "ds" + n);
      EXPECT_TRUE(std::equal(fa.begin(), fa.end(), fb.begin(), fb.end()));
      filed += one->vmsByDatastore(origin, "ds" + n).size();
    }
  EXPECT_TRUE(one->vmsByNetwork("A", "").empty());
  // Each VM once per distinct datastore of its home and disks.
  size_t want = 0;
  for (const auto& vm : shared->VMs) {
    std::set<std::string> ds{vm.Datastore};
    for (const auto& d : vm.Disks) ds.insert(d.Datastore);
    want += ds.size();
  }
  EXPECT_EQ(filed, want);
}

}  // namespace
}  // namespace km::report

/*
 * Checks how the storage views turn an inventory into table rows for disks, guest partitions,
 * datastores, storage adapters, multipath devices and datastore files. A test fills the inventory
 * of a Fixture, hands run one row builder, then reads cells by row and column number, so column
 * positions are pinned along with texts, tones, numbers and units. The inventory must be complete
 * before run, because the index is built from it there. Row order matters too, since expected
 * values are matched to rows by position.
 */
#include "report/views_storage.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "report/builders.hpp"
#include "report/index.hpp"

namespace km::report {
namespace {

using inventory::Datastore;
using inventory::Disk;
using inventory::Host;
using inventory::Inventory;
using inventory::VM;

// The 1 is widened to 64 bits before the shift, so products such as 100 * kGiB are computed in 64
// bits and do not overflow an int.
constexpr int64_t kGiB = int64_t{1} << 30;
// An em dash, the text expected in a cell whose value is not known.
const std::string kDash = "\u2014";

// An inventory, its index and the rows of one builder.
struct Fixture {
  Inventory inv;
  // A fixed time keeps the results independent of the day the tests run.
  base::Time now = base::Time::fromCivil(2024, 3, 1, 12, 0, 0);
  // Kept as a member and not as a local of run, so the index is still alive when a test calls a
  // row's Detail after run has returned.
  std::unique_ptr<Index> ix;
  std::vector<Row> rows;

  // Returns a reference to the member, not a copy: a second run on the same fixture changes what
  // an earlier reference shows.
  const std::vector<Row>& run(std::vector<Row> (*builder)(const Index&)) {
    // The old rows go before their index is replaced, so no row outlives the index it was built
    // from.
    rows.clear();
    ix = std::make_unique<Index>(inv, now);
    rows = builder(*ix);
    return rows;
  }
  // at() throws on a missing row or column, which fails the test instead of reading past the end.
  std::string text(size_t row, size_t col) const { return std::string(rows.at(row).Cells.at(col).text()); }
  Tone tone(size_t row, size_t col) const { return rows.at(row).Cells.at(col).tone(); }
};

VM vmNamed(std::string name) {
  VM vm;
  vm.Name = std::move(name);
  vm.PowerState = "poweredOn";
  return vm;
}

Disk diskOn(std::string datastore) {
  Disk d;
  d.Label = "Hard disk 1";
  d.Datastore = std::move(datastore);
  return d;
}

// Leaving out the time gives a default base::Time, which FileRows expects to be shown as a dash
// with no number behind it.
inventory::DatastoreFile file(std::string path, std::string type, int64_t size = 0,
                              base::Time modified = {}) {
  inventory::DatastoreFile f;
  f.Datastore = "ds1";
  f.Path = std::move(path);
  f.Type = std::move(type);
  f.SizeBytes = size;
  f.Modified = modified;
  return f;
}

TEST(DiskRows, OneRowPerDiskInOrderAndNoneForTemplates) {
  Fixture f;
  VM vm = vmNamed("app01");
  for (int i = 1; i <= 3; ++i) {
    Disk d;
    d.Label = "Hard disk " + std::to_string(i);
    d.CapacityBytes = i * kGiB;
    // Only the second disk is thin, so column 3 must follow the disk itself and cannot pass by
    // being constant.
    d.Thin = i == 2;
    d.Datastore = "ds1";
    d.Controller = "SCSI 0:" + std::to_string(i - 1);
    d.Mode = "persistent";
    vm.Disks.push_back(d);
  }
  VM tmpl = vmNamed("golden");
  tmpl.Template = true;
  // The template holds the same three disks. If templates were not skipped, there would be 6 rows
  // instead of 3.
  tmpl.Disks = vm.Disks;
  f.inv.VMs = {vm, tmpl};

  const auto& rows = f.run(diskRows);
  // An ASSERT, because the loop below indexes rows directly and must not run on a shorter vector.
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.text(i, 0), "app01");
    EXPECT_EQ(f.text(i, 1), "Hard disk " + std::to_string(i + 1));
    EXPECT_EQ(f.text(i, 2), std::to_string(i + 1) + " GiB");
    // Beside the text "1 GiB" the cell carries the exact byte count, here 1073741824 for the first
    // row.
    EXPECT_EQ(rows[i].Cells[2].num(), static_cast<double>((i + 1) * kGiB));
    EXPECT_EQ(rows[i].Cells[2].unit(), UnitBytes);
    EXPECT_EQ(f.text(i, 3), i == 1 ? "Yes" : "No");
    EXPECT_EQ(f.tone(i, 3), Tone::None);
    EXPECT_EQ(f.text(i, 6), "persistent");
    EXPECT_EQ(f.tone(i, 6), Tone::None);
  }
  // The VM detail with its disks in front.
  auto detail = rows[0].Detail();
  ASSERT_FALSE(detail.empty());
  EXPECT_EQ(detail[0].Title, "Virtual disks");
}

// Column 6 shows the RDM type in place of the mode when there is one. The first case has both, so
// its text names only the RDM while the tone is still a warning.
TEST(DiskRows, ModeOfRDMAndIndependentDisks) {
  struct Case {
    std::string rdm, mode, text;
    Tone tone;
  };
  const Case cases[] = {
      {"physicalMode", "independent_persistent", "RDM (physicalMode)", Tone::Warn},
      {"virtualMode", "persistent", "RDM (virtualMode)", Tone::None},
      {"", "independent_nonpersistent", "independent_nonpersistent", Tone::Warn},
      {"", "persistent", "persistent", Tone::None},
      {"", "", kDash, Tone::None},
  };
  Fixture f;
  VM vm = vmNamed("db01");
  // One VM carries a disk for each case, so row i belongs to case i.
  for (const Case& c : cases) {
    Disk d;
    d.Label = "disk";
    d.RDM = c.rdm;
    d.Mode = c.mode;
    vm.Disks.push_back(d);
  }
  f.inv.VMs = {vm};
  const auto& rows = f.run(diskRows);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(f.text(i, 6), cases[i].text) << i;
    EXPECT_EQ(f.tone(i, 6), cases[i].tone) << i;
    // Unknown texts read "—".
    EXPECT_EQ(f.text(i, 4), kDash);
  }
}

// Below 5% free is critical, from 5% to below 10% a warning, and from 10% on fine. The shown
// percentage is cut, not rounded: 999 of 10000 is 9.99% and reads "9.9%", so a row with a warning
// never reads "10%".
TEST(PartitionRows, FreeSpaceThresholds) {
  struct Case {
    int64_t free, cap;
    std::string text;
    Tone tone;
  };
  const Case cases[] = {
      {49, 1000, "4.9%", Tone::Crit}, {50, 1000, "5%", Tone::Warn},     {99, 1000, "9.9%", Tone::Warn},
      {100, 1000, "10%", Tone::Ok},   {999, 10000, "9.9%", Tone::Warn}, {0, 0, "Unknown", Tone::Muted},
  };
  Fixture f;
  VM vm = vmNamed("web01");
  // The partition takes capacity before free space, the reverse of the order in Case.
  for (const Case& c : cases) vm.Partitions.push_back({"/", c.cap, c.free});
  VM tmpl = vmNamed("tmpl");
  tmpl.Template = true;
  // Copied to a template so that the row count below also proves that templates are left out.
  tmpl.Partitions = vm.Partitions;
  f.inv.VMs = {vm, tmpl};
  const auto& rows = f.run(partitionRows);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(f.text(i, 4), cases[i].text) << i;
    EXPECT_EQ(f.tone(i, 4), cases[i].tone) << i;
  }
  EXPECT_EQ(rows[0].Cells[4].unit(), UnitPercent);
  // Row 5 is the case with capacity 0: there is no percentage to compute, so the cell has a text
  // but no number.
  EXPECT_FALSE(rows[5].Cells[4].hasNum());
  EXPECT_EQ(rows[0].Detail().at(0).Title, "Guest partitions");
}

// Three datastores cover the branches: one provisioned beyond its capacity, one with no capacity
// at all, and one within its limits.
TEST(DatastoreRows, SpaceProvisioningAndCounts) {
  Fixture f;
  Datastore over;
  over.Name = "ds-over";
  over.Type = "VMFS 6";
  over.CapacityBytes = 100 * kGiB;
  over.FreeBytes = 10 * kGiB;
  over.UncommittedBytes = 20 * kGiB;
  over.Hosts = {"esx1", "esx2"};
  Datastore empty;
  empty.Name = "ds-zero";
  // Free and uncommitted bytes are set although the capacity stays 0, so the result must hinge on
  // the capacity and not on the other figures being empty.
  empty.FreeBytes = 5 * kGiB;
  empty.UncommittedBytes = 1 * kGiB;
  Datastore fine;
  fine.Name = "ds-fine";
  fine.CapacityBytes = 100 * kGiB;
  fine.FreeBytes = 15 * kGiB;
  f.inv.Datastores = {over, empty, fine};

  // Two VMs at home on ds-over, one with only a disk there, one with both
  // (counts once) and a template (never counts).
  VM a = vmNamed("a"), b = vmNamed("b"), c = vmNamed("c"), d = vmNamed("d"), t = vmNamed("t");
  a.Datastore = "ds-over";
  b.Datastore = "ds-over";
  c.Datastore = "ds-fine";
  // This VM is at home on one datastore and has a disk on another, so it counts on both. That
  // gives 3 for ds-over (a, b, c) and 2 for ds-fine (c, d).
  c.Disks.push_back(diskOn("ds-over"));
  d.Datastore = "ds-fine";
  d.Disks.push_back(diskOn("ds-fine"));
  t.Template = true;
  t.Datastore = "ds-over";
  f.inv.VMs = {a, b, c, d, t};

  const auto& rows = f.run(datastoreRows);
  ASSERT_EQ(rows.size(), 3u);
  // Over-provisioned: 100 - 10 + 20 = 110 GiB.
  EXPECT_EQ(f.text(0, 0), "ds-over");
  EXPECT_EQ(f.text(0, 1), "VMFS 6");
  EXPECT_EQ(f.text(0, 4), "10%");
  // The same 10% is fine for a guest partition, but a datastore needs 15% to be fine.
  EXPECT_EQ(f.tone(0, 4), Tone::Warn);
  EXPECT_EQ(f.text(0, 5), "110 GiB");
  EXPECT_EQ(f.tone(0, 5), Tone::Warn);
  // The number of hosts listed on the datastore, esx1 and esx2.
  EXPECT_EQ(f.text(0, 6), "2");
  EXPECT_EQ(rows[0].Cells[6].unit(), UnitCount);
  EXPECT_EQ(f.text(0, 7), "3");
  // Capacity 0: free is unknown and the provisioned bytes carry no warning.
  EXPECT_EQ(f.text(1, 1), kDash);
  EXPECT_EQ(f.text(1, 4), "Unknown");
  EXPECT_EQ(f.tone(1, 4), Tone::Muted);
  EXPECT_EQ(f.tone(1, 5), Tone::None);
  EXPECT_EQ(f.text(1, 7), "0");
  // 15% free is no longer a warning; provisioned within capacity.
  EXPECT_EQ(f.text(2, 4), "15%");
  EXPECT_EQ(f.tone(2, 4), Tone::Ok);
  // 100 - 15 + 0 = 85 GiB, below the capacity of 100 GiB.
  EXPECT_EQ(f.tone(2, 5), Tone::None);
  EXPECT_EQ(f.text(2, 7), "2");

  EXPECT_EQ(rows[0].Detail().at(0).Title, "General");
}

// Datastores are critical below 10% free and a warning below 15%. Here too the percentage is cut:
// 1499 of 10000 is 14.99% and reads "14.9%", in line with its warning.
TEST(DatastoreRows, FreeSpaceBoundaries) {
  struct Case {
    int64_t free;  // of 10000
    std::string text;
    Tone tone;
  };
  const Case cases[] = {{999, "9.9%", Tone::Crit},
                        {1000, "10%", Tone::Warn},
                        {1499, "14.9%", Tone::Warn},
                        {1500, "15%", Tone::Ok}};
  Fixture f;
  for (const Case& c : cases) {
    Datastore ds;
    // All four share one name, yet each keeps a row of its own in inventory order, which the loop
    // below relies on.
    ds.Name = "ds";
    ds.CapacityBytes = 10000;
    ds.FreeBytes = c.free;
    f.inv.Datastores.push_back(ds);
  }
  f.run(datastoreRows);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(f.text(i, 4), cases[i].text) << i;
    EXPECT_EQ(f.tone(i, 4), cases[i].tone) << i;
  }
}

TEST(DatastoreRows, ProvisionedBytesDoNotWrap) {
  Fixture f;
  Datastore ds;
  ds.Name = "huge";
  ds.CapacityBytes = INT64_MAX;
  // With no free bytes set, capacity minus free plus uncommitted would be twice INT64_MAX, which
  // does not fit in 64 bits.
  ds.UncommittedBytes = INT64_MAX;
  f.inv.Datastores = {ds};
  const auto& rows = f.run(datastoreRows);
  // Both sides are doubles because INT64_MAX has no exact double and rounds to 2^63.
  EXPECT_EQ(rows[0].Cells[5].num(), static_cast<double>(INT64_MAX));
  EXPECT_EQ(f.tone(0, 5), Tone::None);  // clamped at the capacity, not above it
}

// An adapter warns when it is offline; an empty, online or unknown status does not. For paths, a
// dead one is reported first, then the lack of an active one, and otherwise the count of active
// paths.
TEST(HBARowsAndMultipathRows, StatusAndPathState) {
  Fixture f;
  Host h1, h2;
  h1.Name = "esx1";
  h2.Name = "esx2";
  h1.HBAs = {{"vmhba0", "Fibre Channel", "QLE2692", "qlnativefc", "offline", "20:00:00:00:c9:aa:bb:cc"},
             {"vmhba1", "SAS", "", "lsi_msgpt3", "", ""}};
  h2.HBAs = {{"vmhba64", "iSCSI", "", "iscsi_vmk", "online", "iqn.1998-01.com.vmware:esx2"},
             {"vmhba65", "SCSI", "", "", "unknown", ""}};
  // The numbers are total, active and dead paths. The first device has 2 of 4 active and 1 dead,
  // the second the same without a dead one.
  h1.Multipaths = {{"ds1", "naa.1", "VMW_PSP_RR", 4, 2, 1}, {"ds2", "naa.2", "VMW_PSP_MRU", 4, 2, 0}};
  h2.Multipaths = {{"ds3", "naa.3", "VMW_PSP_FIXED", 2, 0, 0}};
  f.inv.Hosts = {h1, h2};

  const auto& hba = f.run(hbaRows);
  ASSERT_EQ(hba.size(), 4u);
  EXPECT_EQ(f.text(0, 0), "esx1");
  EXPECT_EQ(f.text(0, 5), "20:00:00:00:c9:aa:bb:cc");
  EXPECT_EQ(f.text(0, 6), "offline");
  EXPECT_EQ(f.tone(0, 6), Tone::Warn);
  EXPECT_EQ(f.text(1, 6), kDash);
  EXPECT_EQ(f.tone(1, 6), Tone::Ok);
  EXPECT_EQ(f.text(2, 0), "esx2");
  EXPECT_EQ(f.tone(2, 6), Tone::Ok);
  EXPECT_EQ(f.tone(3, 6), Tone::Ok);
  EXPECT_EQ(hba[0].Detail().at(0).Title, "Storage adapters");

  // This run refills the vector that hba refers to, so hba must not be read from here on.
  const auto& mp = f.run(multipathRows);
  ASSERT_EQ(mp.size(), 3u);
  EXPECT_EQ(f.text(0, 4), "4");
  EXPECT_EQ(f.text(0, 5), "2");
  // The dead path wins over the active count, although 2 paths still work.
  EXPECT_EQ(f.text(0, 6), "1 dead path");
  EXPECT_EQ(f.tone(0, 6), Tone::Crit);
  EXPECT_EQ(f.text(1, 6), "2 of 4 active");
  EXPECT_EQ(f.tone(1, 6), Tone::Ok);
  EXPECT_EQ(f.text(2, 0), "esx2");
  // No path is dead here, but none is active either, and that is just as critical.
  EXPECT_EQ(f.text(2, 6), "No active path");
  EXPECT_EQ(f.tone(2, 6), Tone::Crit);
  EXPECT_EQ(mp[0].Detail().at(0).Title, "Storage paths");
}

TEST(FileRows, TypeToneDateAndDetail) {
  Fixture f;
  // The first file was modified at 23:30 in a zone 5 hours behind UTC, which is already the next
  // day in UTC. The second has neither size nor time.
  f.inv.Files = {file("vm1/vm1-000001-delta.vmdk", "Snapshot delta", 1536,
                      base::Time::fromCivil(2024, 3, 2, 23, 30, 0, 0, -5 * 3600)),
                 file("iso/os.iso", "ISO image")};
  const auto& rows = f.run(fileRows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.text(0, 2), "Snapshot delta");
  EXPECT_EQ(f.tone(0, 2), Tone::Warn);
  // 1536 / 1024 = 1.5.
  EXPECT_EQ(f.text(0, 3), "1.5 KiB");
  // The date in the file's own zone, the instant and the offset for the workbook.
  const Cell& mod = rows[0].Cells[4];
  EXPECT_EQ(mod.text(), "2024-03-02");
  EXPECT_EQ(mod.unit(), UnitDate);
  // 23:30 on 2 March plus 5 hours is 04:30 UTC on 3 March, so the number is the true instant while
  // the text keeps the local date.
  EXPECT_EQ(mod.num(), static_cast<double>(base::Time::fromCivil(2024, 3, 3, 4, 30, 0).unixSeconds()));
  EXPECT_EQ(mod.offset(), -18000);
  EXPECT_EQ(f.tone(1, 2), Tone::None);
  EXPECT_EQ(f.text(1, 4), kDash);
  EXPECT_FALSE(rows[1].Cells[4].hasNum());

  auto detail = rows[0].Detail();
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].Title, "File");
}

TEST(StorageRows, EmptyInventoryHasNoRows) {
  Fixture f;
  // The builders share one signature, so the list holds plain function pointers, and each run
  // starts from a fresh index and no rows.
  for (auto builder : {diskRows, partitionRows, datastoreRows, hbaRows, multipathRows, fileRows})
    EXPECT_TRUE(f.run(builder).empty());
}

}  // namespace
}  // namespace km::report

/*
 * Fills small inventories by hand, runs one row builder at a time and compares the cell text,
 * tones, units and detail sections with literal values. The helper tests call the version, licence
 * and duration functions directly, while the row tests share a fixture that indexes the inventory
 * and keeps the rows a builder returns. Order matters there: complete the inventory, run a
 * builder, then read cells, because the index is built at run time and a new run replaces the
 * earlier rows. The clock stands still at noon UTC on 1 March 2024, so ages and expiry dates come
 * out the same on any day.
 */
#include "report/views_hygiene.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "report/builders.hpp"
#include "report/index.hpp"

namespace km::report {
namespace {

using inventory::Cluster;
using inventory::Host;
using inventory::Inventory;
using inventory::License;
using inventory::Snapshot;
using inventory::VM;

// The em dash that cells and detail fields show when there is no value.
const std::string kDash = "\u2014";
// Sixty-four bits wide, so products such as 100 * kGiB do not overflow an int.
constexpr int64_t kGiB = int64_t{1} << 30;

// Holds the inventory, the clock, the index and the rows for one test. Members are destroyed in
// reverse order, so the rows go first, then the index, then the inventory it was built from; keep
// the declaration order.
struct Fixture {
  Inventory inv;
  base::Time now = base::Time::fromCivil(2024, 3, 1, 12, 0, 0, 0, 0, "UTC");
  std::unique_ptr<Index> ix;
  std::vector<Row> rows;

  // Drops the old rows before it replaces the index they came from, then indexes the inventory as
  // it is now, so edits made since the last run count. The result refers to the member vector: a
  // second run changes what an earlier reference shows.
  const std::vector<Row>& run(std::vector<Row> (*builder)(const Index&)) {
    rows.clear();
    ix = std::make_unique<Index>(inv, now);
    rows = builder(*ix);
    return rows;
  }
  // Uses at(), so a missing row or column throws and fails the test instead of reading past the
  // end. The text is copied into a string of its own.
  std::string text(size_t row, size_t col) const { return std::string(rows.at(row).Cells.at(col).text()); }
  Tone tone(size_t row, size_t col) const { return rows.at(row).Cells.at(col).tone(); }
  // Steps back in exact 24-hour days from noon, so daysAgo(7) is noon UTC on 23 February 2024.
  base::Time daysAgo(int64_t d) const { return now.add(-d * 24 * base::kHour); }
};

// Makes a powered-on VM unless told otherwise. An empty power string stands for a state that is
// not known.
VM vmNamed(std::string name, std::string power = "poweredOn") {
  VM vm;
  vm.Name = std::move(name);
  vm.PowerState = std::move(power);
  return vm;
}

// Returns the first field whose label matches exactly, or null. The pointer leads into the given
// section, so that section has to stay alive while the result is used.
const Field* findField(const Section& s, std::string_view label) {
  for (const Field& f : s.Fields)
    if (f.Label == label) return &f;
  return nullptr;
}

// ---- Helpers ----------------------------------------------------------------

TEST(HygieneHelpers, MaxHWVersion) {
  const std::pair<const char*, int64_t> cases[] = {
      {"9.0.0", 22}, {"10.1", 22},  {"8.0.3", 21}, {"8.0.2", 21},   {"8.0.1", 20}, {"8.0", 20},
      {"7.0.3", 19}, {"7.0.2", 19}, {"7.0.1", 18}, {"7.0", 17},     {"7.0.0", 17}, {"6.7.0", 15},
      {"6.7", 15},   {"6.5.0", 13}, {"6.0.0", 0},  {"6.6", 0},      {"5.5.0", 0},  {"8", 0},
      {"", 0},       {"abc", 0},    {"x.0.3", 0},  {"8.0.3.1", 20},  // the third part is "3.1", which is no
                                                                     // number
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(maxHWVersion(v), want) << v;
}

TEST(HygieneHelpers, HWNumberAndESXiMajor) {
  // The prefix is optional and a single plus sign is accepted, but two signs are not. A number too
  // large for 64 bits gives 0 rather than a clamped value.
  const std::pair<const char*, int64_t> hw[] = {
      {"vmx-19", 19}, {"19", 19},    {"", 0},    {"vmx-", 0},
      {"vmx-1x", 0},  {"vmx-+7", 7}, {"+-3", 0}, {"vmx-99999999999999999999", 0}};
  for (const auto& [v, want] : hw) EXPECT_EQ(hwNumber(v), want) << v;
  // The major alone is enough here, so "9" gives 9, although maxHWVersion needs a minor part as
  // well. A leading space makes the text unreadable.
  const std::pair<const char*, int64_t> major[] = {{"7.0.3", 7}, {"8.0.2", 8}, {"", 0},
                                                   {"abc", 0},   {"9", 9},     {" 8.0", 0}};
  for (const auto& [v, want] : major) EXPECT_EQ(esxiMajor(v), want) << v;
  EXPECT_TRUE(esxiOutOfSupport(esxiMajor("7.0.3")));
  EXPECT_TRUE(esxiOutOfSupport(1));
  EXPECT_FALSE(esxiOutOfSupport(esxiMajor("8.0.2")));
  // Zero is what esxiMajor returns for text it cannot read, so a host of unknown version must not
  // be reported as out of support.
  EXPECT_FALSE(esxiOutOfSupport(0));
  EXPECT_FALSE(esxiOutOfSupport(-1));
}

TEST(HygieneHelpers, LicenseExpiryTone) {
  const base::Time now = base::Time::fromCivil(2024, 3, 1, 12, 0, 0);
  const auto in = [&](base::Duration d) { return now.add(d); };
  const base::Duration day = 24 * base::kHour;
  // A default-constructed time means that no expiry date is set, so it gets no tone rather than
  // counting as long past.
  EXPECT_EQ(licenseExpiryTone(now, base::Time{}), Tone::None);
  EXPECT_EQ(licenseExpiryTone(now, in(-day)), Tone::Crit);
  // The moment of expiry itself already counts as expired; one nanosecond later is still a
  // warning.
  EXPECT_EQ(licenseExpiryTone(now, now), Tone::Crit);
  EXPECT_EQ(licenseExpiryTone(now, in(1)), Tone::Warn);
  EXPECT_EQ(licenseExpiryTone(now, in(89 * day)), Tone::Warn);
  // The warning window is open at its far end: one nanosecond short of 90 days warns, exactly 90
  // days does not.
  EXPECT_EQ(licenseExpiryTone(now, in(90 * day - 1)), Tone::Warn);
  EXPECT_EQ(licenseExpiryTone(now, in(90 * day)), Tone::None);
  EXPECT_EQ(licenseExpiryTone(now, in(400 * day)), Tone::None);
}

TEST(HygieneHelpers, CollectionTimeText) {
  // Durations are rounded to a tenth of a second before they are formatted: 349 ms becomes 300 ms,
  // and 125.02 s loses its 20 ms and reads 2m5s. Negative values round the same way, so -1.25 s
  // becomes -1.3 s. Once hours are shown, minutes and seconds follow even when zero, as in 3h0m0s.
  const std::pair<base::Duration, const char*> cases[] = {
      {0, "0s"},
      {49 * base::kMillisecond, "0s"},
      {50 * base::kMillisecond, "100ms"},  // halves round away from zero
      {300 * base::kMillisecond, "300ms"},
      {349 * base::kMillisecond, "300ms"},
      {950 * base::kMillisecond, "1s"},
      {42'340 * base::kMillisecond, "42.3s"},
      {42'350 * base::kMillisecond, "42.4s"},
      {125 * base::kSecond + 20 * base::kMillisecond, "2m5s"},
      {base::kHour + 7'100 * base::kMillisecond, "1h0m7.1s"},
      {3 * base::kHour, "3h0m0s"},
      {-1'250 * base::kMillisecond, "-1.3s"},
      {INT64_MAX, "2562047h47m16.854775807s"},  // saturates instead of wrapping
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(collectionTimeText(d), want) << d;
  // durationText itself does not round to tenths, and below one second it picks the unit by size:
  // 1500 ns reads as 1.5 microseconds.
  EXPECT_EQ(base::durationText(1500), "1.5\u00b5s");
  EXPECT_EQ(base::durationText(7), "7ns");
  EXPECT_EQ(base::durationText(1'500'000), "1.5ms");
}

// ---- Snapshots, tools, orphans, media -----------------------------------------

TEST(SnapshotRows, AgeTonesAndDetail) {
  Fixture f;
  VM vm = vmNamed("app01");
  // One age on either side of both limits. Seven days is still fine and eight warns; thirty still
  // warns and thirty-one is critical.
  const int64_t ages[] = {7, 8, 30, 31};
  for (int64_t d : ages) {
    Snapshot s;
    s.Name = "before patch " + std::to_string(d);
    s.Created = f.daysAgo(d);
    s.SizeBytes = 2 * kGiB;
    s.PowerState = "poweredOn";  // no memory flag: taken running, so included
    vm.Snapshots.push_back(s);
  }
  // A memory flag that is set decides the answer by itself, so this snapshot reads No although it
  // was taken powered on. The next one has no flag and reads No because of its power state.
  vm.Snapshots[1].Memory = false;
  vm.Snapshots[2].PowerState = "poweredOff";
  vm.Snapshots[3].Quiesced = true;
  vm.Snapshots[3].Current = true;
  // Replaces the computed date to give the detail section a time of day to show. From 30 January
  // 08:15 to 1 March 12:00 is 31 days and 3 h 45 min, and the age drops the part day, so the row
  // still says 31 days.
  vm.Snapshots[3].Created = base::Time::fromCivil(2024, 1, 30, 8, 15, 0, 0, 0, "UTC");
  // Copied after the edits above, so the template carries the same four snapshots. Four rows
  // instead of eight prove that templates are skipped.
  VM tmpl = vm;
  tmpl.Template = true;
  f.inv.VMs = {vm, tmpl};

  const auto& rows = f.run(snapshotRows);
  // ASSERT leaves the test at once, which matters because the loop below indexes the rows without
  // a bounds check.
  ASSERT_EQ(rows.size(), 4u);
  const Tone tones[] = {Tone::Ok, Tone::Warn, Tone::Warn, Tone::Crit};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f.text(i, 3), std::to_string(ages[i]) + " days") << i;
    EXPECT_EQ(f.tone(i, 3), tones[i]) << i;
    EXPECT_EQ(rows[i].Cells[3].unit(), UnitDays);
  }
  EXPECT_EQ(f.text(0, 2), "2024-02-23");
  EXPECT_EQ(f.text(0, 4), "2 GiB");
  EXPECT_EQ(f.text(0, 5), "No");
  EXPECT_EQ(f.text(3, 5), "Yes");

  // The lambda returns a copy of the value, since auto drops the reference. The text therefore
  // stays valid if the section list is a temporary that ends with the call.
  auto memory = [&](size_t i) { return findField(rows[i].Detail().at(0), "Memory included")->Value; };
  EXPECT_EQ(memory(0), "Yes");
  EXPECT_EQ(memory(1), "No");
  EXPECT_EQ(memory(2), "No");

  auto detail = rows[3].Detail();
  ASSERT_GE(detail.size(), 2u);
  EXPECT_EQ(detail[0].Title, "Snapshot");
  EXPECT_EQ(findField(detail[0], "Created")->Value, "2024-01-30 08:15 UTC");
  EXPECT_EQ(findField(detail[0], "Description")->Value, kDash);
  EXPECT_EQ(findField(detail[0], "Parent")->Value, kDash);
  EXPECT_EQ(findField(detail[0], "Size")->Value, "2 GiB");
  EXPECT_EQ(findField(detail[0], "Current (you are here)")->Value, "Yes");
  EXPECT_EQ(detail[1].Title, "Snapshots");
  EXPECT_EQ(detail.size(), 11u);  // the snapshot, then the VM's ten sections
}

TEST(ToolsOrphansMediaRows, Cells) {
  Fixture f;
  VM on = vmNamed("on");
  on.Tools.VersionStatus = "guestToolsNeedUpgrade";
  on.Tools.Version = "12352";
  on.ConfiguredOS = "Red Hat Enterprise Linux 9";
  inventory::MediaDevice iso;
  iso.Label = "CD/DVD drive 1";
  iso.Type = "ISO";
  iso.Backing = "[ds1] iso/os.iso";
  iso.Connected = true;
  // The same ISO without a connection. It still gets a row, but a muted No instead of the warning
  // that a connected device draws.
  inventory::MediaDevice idle = iso;
  idle.Connected = false;
  on.Media = {iso, idle};
  VM off = vmNamed("off", "poweredOff");
  // When both names are known, the guest OS wins over the configured one. The first VM has only a
  // configured OS, and the row falls back to that.
  off.GuestOS = "Windows Server 2022";
  off.ConfiguredOS = "Windows Server 2019";
  VM tmpl = vmNamed("tmpl");
  tmpl.Template = true;
  tmpl.Media = {iso};
  f.inv.VMs = {on, off, tmpl};
  // A file counts as an orphan when its Orphan text is filled in, and that text is also shown as
  // the reason. The first file leaves it empty and must not appear.
  inventory::DatastoreFile used, orphan;
  used.Datastore = orphan.Datastore = "ds1";
  used.Path = "vm/vm.vmdk";
  orphan.Path = "old/old.vmdk";
  orphan.SizeBytes = 10 * kGiB;
  orphan.Orphan = "Not attached to any VM";
  f.inv.Files = {used, orphan};

  // tools, orphans and media all refer to the fixture's single row vector. Finish the checks on
  // one before the next run, or they will read the rows of another builder.
  const auto& tools = f.run(toolsRows);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(f.text(0, 1), "Upgrade available");
  EXPECT_EQ(f.tone(0, 1), Tone::Warn);
  EXPECT_EQ(f.text(0, 2), "12352");
  EXPECT_EQ(f.text(0, 3), kDash);
  EXPECT_EQ(f.text(0, 4), "Red Hat Enterprise Linux 9");
  EXPECT_EQ(f.text(1, 4), "Windows Server 2022");
  EXPECT_EQ(tools[0].Detail().at(0).Title, "VMware Tools");

  const auto& orphans = f.run(orphanRows);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(f.text(0, 1), "old/old.vmdk");
  EXPECT_EQ(f.text(0, 2), "10 GiB");
  EXPECT_EQ(f.text(0, 3), kDash);
  EXPECT_EQ(f.text(0, 4), "Not attached to any VM");
  EXPECT_EQ(orphans[0].Detail().at(0).Title, "File");

  const auto& media = f.run(mediaRows);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(f.text(0, 4), "Yes");
  EXPECT_EQ(f.tone(0, 4), Tone::Warn);
  EXPECT_EQ(f.text(1, 4), "No");
  EXPECT_EQ(f.tone(1, 4), Tone::Muted);
  EXPECT_EQ(f.text(0, 3), "[ds1] iso/os.iso");
  EXPECT_EQ(media[0].Detail().at(0).Title, "CD/DVD & USB");
}

// ---- Hardware versions, overcommitment, powered-off VMs ---------------------------

TEST(HWRows, UpgradeAgainstTheHostMaximum) {
  Fixture f;
  Host h;
  h.Name = "esx1";
  h.Version = "8.0.3";
  f.inv.Hosts = {h};
  struct Case {
    std::string hw, host, max, upgrade;
    Tone tone;
    // hw and host go into the VM; the other members are expected output, with n as the number
    // stored behind the version text.
    double n;
  };
  // An 8.0.3 host supports up to vmx-21. A gap of up to three versions, as from 18, is only marked
  // Available, while 17 is four behind and warns. A VM above the maximum counts as current. If the
  // host is not in the inventory, or the VM has no version, the answer is Unknown and not a gap
  // counted from zero.
  const Case cases[] = {
      {"vmx-19", "esx1", "vmx-21", "Available", Tone::Muted, 19},
      {"vmx-18", "esx1", "vmx-21", "Available", Tone::Muted, 18},
      {"vmx-17", "esx1", "vmx-21", "4 versions behind", Tone::Warn, 17},
      {"vmx-11", "esx1", "vmx-21", "10 versions behind", Tone::Warn, 11},
      {"vmx-21", "esx1", "vmx-21", "Current", Tone::Ok, 21},
      {"vmx-22", "esx1", "vmx-21", "Current", Tone::Ok, 22},
      {"vmx-19", "gone", kDash, "Unknown", Tone::Muted, 19},
      {"", "esx1", "vmx-21", "Unknown", Tone::Muted, 0},
  };
  for (const Case& c : cases) {
    VM vm = vmNamed("vm");
    vm.HWVersion = c.hw;
    vm.Host = c.host;
    vm.Cluster = "Prod";
    f.inv.VMs.push_back(vm);
  }
  VM tmpl = vmNamed("tmpl");
  tmpl.Template = true;
  f.inv.VMs.push_back(tmpl);

  const auto& rows = f.run(hwRows);
  ASSERT_EQ(rows.size(), std::size(cases));
  // Rows are matched to cases by position, so the builder has to keep the order in which the VMs
  // were added.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(f.text(i, 1), c.hw.empty() ? kDash : c.hw) << i;
    // A VM without a version shows a dash but still carries the number 0.
    EXPECT_TRUE(rows[i].Cells[1].hasNum()) << i;
    EXPECT_EQ(rows[i].Cells[1].num(), c.n) << i;
    EXPECT_EQ(rows[i].Cells[1].unit(), UnitNone) << i;
    EXPECT_EQ(f.text(i, 2), c.max) << i;
    EXPECT_EQ(f.text(i, 4), c.upgrade) << i;
    EXPECT_EQ(f.tone(i, 4), c.tone) << i;
  }
  EXPECT_EQ(f.text(0, 3), "Prod");
  EXPECT_EQ(rows[0].Detail().at(0).Title, "Configuration");
}

TEST(OvercommitRows, RatiosThresholdsAndDetail) {
  Fixture f;
  // Cluster "Exact": 1.5 × its memory in powered-on vRAM, 4 vCPU per core.
  // Cluster "Over": a little more vRAM. Standalone: no cores, no datastores.
  Cluster exact, over;
  exact.Name = "Exact";
  over.Name = "Over";
  f.inv.Clusters = {exact, over};
  Host h1, h2, h3;
  h1.Name = "esx1";
  h1.Cluster = "Exact";
  h1.CPUCores = 2;
  h1.MemoryBytes = 4 * kGiB;
  h1.Version = "8.0.3";
  h2.Name = "esx2";
  h2.Cluster = "Over";
  h2.CPUCores = 2;
  h2.MemoryBytes = 4 * kGiB;
  // Without a cluster name, this host lands in the standalone group, which comes after the named
  // clusters.
  h3.Name = "esx3";
  f.inv.Hosts = {h1, h2, h3};
  VM a = vmNamed("a"), b = vmNamed("b"), off = vmNamed("off", "poweredOff"), c = vmNamed("c"),
     s = vmNamed("s");
  a.Host = "esx1";
  // 8 vCPU on 2 cores is exactly 4.0. The limits are strict, so a ratio that only reaches one
  // keeps its plain tone.
  a.VCPU = 8;
  a.MemoryMB = 6144;  // 6 GiB on 4 GiB: exactly 1.5
  off.Host = "esx1";
  off.VCPU = 64;
  off.MemoryMB = 1 << 20;  // powered off: not counted
  b.Host = "esx2";
  // One more than the limit allows on 2 cores: 9 / 2 = 4.5. The memory below does the same by a
  // hair, 6145 MB against 4096 MB.
  b.VCPU = 9;
  b.MemoryMB = 6145;
  c.Host = "esx2";
  s.Host = "esx3";
  s.VCPU = 5;
  f.inv.VMs = {a, off, b, c, s};
  inventory::Datastore ds;
  ds.Name = "ds1";
  ds.CapacityBytes = 100 * kGiB;
  ds.FreeBytes = 10 * kGiB;
  // Provisioned storage is capacity minus free plus uncommitted: 100 - 10 + 10 = 100 GiB, a ratio
  // of exactly 1.0.
  ds.UncommittedBytes = 10 * kGiB;  // provisioned exactly the capacity
  // Only esx1 mounts the datastore, so the storage ratio exists for its cluster alone.
  ds.Hosts = {"esx1"};
  f.inv.Datastores = {ds};

  const auto& rows = f.run(overcommitRows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(f.text(0, 0), "Exact");
  EXPECT_EQ(f.text(0, 1), "4.0 : 1");
  EXPECT_EQ(f.tone(0, 1), Tone::None);
  EXPECT_EQ(f.text(0, 2), "1.5 : 1");
  EXPECT_EQ(f.tone(0, 2), Tone::None);
  EXPECT_EQ(rows[0].Cells[2].unit(), UnitRatio);
  EXPECT_EQ(f.text(0, 3), "1.0 : 1");
  EXPECT_EQ(f.tone(0, 3), Tone::None);
  EXPECT_EQ(f.text(0, 4), "Healthy");
  EXPECT_EQ(f.tone(0, 4), Tone::Ok);

  EXPECT_EQ(f.text(1, 0), "Over");
  EXPECT_EQ(f.text(1, 1), "4.5 : 1");
  EXPECT_EQ(f.tone(1, 1), Tone::Warn);
  EXPECT_EQ(f.text(1, 2), "1.5 : 1");  // 1.50024…, still shown as 1.5
  EXPECT_EQ(f.tone(1, 2), Tone::Warn);
  // With no datastores there is nothing to divide by: the cell shows a dash, holds no number and
  // does not warn.
  EXPECT_EQ(f.text(1, 3), kDash);
  EXPECT_FALSE(rows[1].Cells[3].hasNum());
  EXPECT_EQ(f.tone(1, 3), Tone::None);
  // A ratio over its limit is enough to turn the status from Healthy to Review.
  EXPECT_EQ(f.text(1, 4), "Review");
  EXPECT_EQ(f.tone(1, 4), Tone::Warn);

  // Standalone: no cores, yet more than 4 vCPU counts as overcommitted.
  EXPECT_EQ(f.text(2, 0), "(standalone hosts)");
  EXPECT_EQ(f.text(2, 1), kDash);
  EXPECT_EQ(f.tone(2, 1), Tone::Warn);
  EXPECT_EQ(f.text(2, 4), "Review");

  auto detail = rows[0].Detail();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].Title, "How this is calculated");
  // The figures behind the ratios. The powered-off VM's 64 vCPU and 1 TiB of memory would show up
  // here if it were counted.
  EXPECT_EQ(findField(detail[0], "Powered-on vCPU")->Value, "8");
  EXPECT_EQ(findField(detail[0], "Physical cores")->Value, "2");
  EXPECT_EQ(findField(detail[0], "Powered-on vRAM")->Value, "6 GiB");
  EXPECT_EQ(findField(detail[0], "Physical memory")->Value, "4 GiB");
  EXPECT_EQ(findField(detail[0], "Provisioned storage")->Value, "100 GiB");
  EXPECT_EQ(findField(detail[0], "Datastore capacity")->Value, "100 GiB");
  EXPECT_EQ(findField(detail[0], "Warning thresholds")->Value,
            "vCPU > 4 : 1, vRAM > 1.5 : 1, storage > 1 : 1");
  EXPECT_EQ(detail[1].Title, "Hosts");
  // Lists the hosts of this row's cluster, not the whole inventory.
  ASSERT_EQ(detail[1].Rows.size(), 1u);
  EXPECT_EQ(detail[1].Rows[0][0].text(), "esx1");
}

TEST(PoweredOffRows, WhichVMsAndTheirCells) {
  Fixture f;
  VM off = vmNamed("off", "poweredOff");
  // The date warns once the last change is more than 365 days old. This VM is one day over; the
  // suspended one below sits exactly on the limit and does not warn.
  off.ConfigChanged = f.daysAgo(366);
  off.UsedBytes = kGiB;
  off.ProvisionedBytes = 4 * kGiB;
  off.Datastore = "ds1";
  off.Annotation = "Old test box";
  VM susp = vmNamed("susp", "suspended");
  susp.ConfigChanged = f.daysAgo(365);
  // The builder lists what is not powered on, so a VM whose state is unknown is included. It has
  // no change date either, so both cells show a dash.
  VM odd = vmNamed("odd", "");
  VM tmpl = vmNamed("tmpl", "poweredOff");
  tmpl.Template = true;
  f.inv.VMs = {vmNamed("on"), off, susp, odd, tmpl};

  const auto& rows = f.run(poweredOffRows);
  // The powered-on VM and the template are left out, although the template is powered off.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(f.text(0, 0), "off");
  EXPECT_EQ(f.text(0, 1), "Off");
  EXPECT_EQ(f.tone(0, 1), Tone::Muted);
  EXPECT_EQ(f.tone(0, 2), Tone::Warn);
  EXPECT_EQ(rows[0].Cells[2].unit(), UnitDate);
  EXPECT_EQ(f.text(0, 3), "1 GiB");
  EXPECT_EQ(f.text(0, 4), "4 GiB");
  EXPECT_EQ(f.text(0, 5), "ds1");
  EXPECT_EQ(f.text(0, 6), "Old test box");
  EXPECT_EQ(f.text(1, 1), "Suspended");
  EXPECT_EQ(f.tone(1, 1), Tone::Muted);
  EXPECT_EQ(f.tone(1, 2), Tone::None);
  EXPECT_EQ(f.text(2, 1), kDash);
  EXPECT_EQ(f.text(2, 2), kDash);
  EXPECT_EQ(f.tone(2, 2), Tone::None);
  EXPECT_EQ(rows[0].Detail().at(0).Title, "General");
}

// ---- Licences, builds, source -------------------------------------------------

TEST(LicenseRows, UsageTotalsAndExpiry) {
  Fixture f;
  const base::Duration day = 24 * base::kHour;
  License over;
  over.Name = "vSphere 8 Enterprise Plus";
  // The inventory already holds the key in masked form, and the row and its detail show it
  // unchanged.
  over.MaskedKey = "\u2022\u2022\u2022\u2022\u2022-ABCDE";
  over.EditionKey = "esx.enterprisePlus.cpuPackage";
  over.Used = 20;
  over.Total = 16;
  over.CostUnit = "cpuPackage";
  over.Expires = f.now.add(-day);
  // Total, cost unit and key stay at their defaults. A missing total reads as Unlimited, so 20 in
  // use cannot exceed it.
  License unlimited;
  unlimited.Name = "vCenter Server 8 Standard";
  unlimited.Used = 20;
  unlimited.Expires = f.now.add(89 * day);
  // Inherits the 20 in use from the copy, which now equals the total. Its expiry lies exactly 90
  // days ahead, just outside the warning window.
  License soon = unlimited;
  soon.Total = 20;
  soon.CostUnit = "server";
  soon.Expires = f.now.add(90 * day);
  License never = soon;
  never.Expires = base::Time{};
  f.inv.Licenses = {over, unlimited, soon, never};

  const auto& rows = f.run(licenseRows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(f.text(0, 1), "\u2022\u2022\u2022\u2022\u2022-ABCDE");
  EXPECT_EQ(f.text(0, 2), "20 cpuPackage");
  EXPECT_EQ(rows[0].Cells[2].num(), 20);
  EXPECT_EQ(rows[0].Cells[2].unit(), UnitCount);
  EXPECT_EQ(f.tone(0, 2), Tone::Crit);
  EXPECT_EQ(f.text(0, 3), "16 cpuPackage");
  // The total is text only, even when it is a plain 16; the used cell beside it carries a number.
  EXPECT_FALSE(rows[0].Cells[3].hasNum());
  EXPECT_EQ(f.text(0, 4), "2024-02-29");
  EXPECT_EQ(f.tone(0, 4), Tone::Crit);
  EXPECT_EQ(rows[0].Cells[4].unit(), UnitDate);

  EXPECT_EQ(f.text(1, 2), "20 ");  // the space stays without a cost unit
  EXPECT_EQ(f.tone(1, 2), Tone::None);
  EXPECT_EQ(f.text(1, 3), "Unlimited");
  EXPECT_EQ(f.tone(1, 4), Tone::Warn);
  EXPECT_EQ(f.text(1, 1), kDash);

  EXPECT_EQ(f.tone(2, 2), Tone::None);  // used = total is not over
  EXPECT_EQ(f.tone(2, 4), Tone::None);
  EXPECT_EQ(f.text(3, 4), "Never");
  EXPECT_EQ(f.tone(3, 4), Tone::None);
  EXPECT_FALSE(rows[3].Cells[4].hasNum());

  auto detail = rows[0].Detail();
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].Title, "License");
  // Compared by position, so the order and number of the fields are fixed too. Here the used count
  // stands without its cost unit, although the table cell shows "20 cpuPackage".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Product", "vSphere 8 Enterprise Plus"},
      {"Edition", "esx.enterprisePlus.cpuPackage"},
      {"Key (masked)", "\u2022\u2022\u2022\u2022\u2022-ABCDE"},
      {"Used", "20"},
      {"Total", "16 cpuPackage"},
      {"Cost unit", "cpuPackage"},
      {"Expires", "2024-02-29"},
  };
  ASSERT_EQ(detail[0].Fields.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(detail[0].Fields[i].Label, want[i].first);
    EXPECT_EQ(detail[0].Fields[i].Value, want[i].second);
  }
  auto unl = rows[1].Detail();
  EXPECT_EQ(findField(unl[0], "Cost unit")->Value, kDash);
  EXPECT_EQ(findField(unl[0], "Total")->Value, "Unlimited");
  EXPECT_EQ(findField(rows[3].Detail()[0], "Expires")->Value, "Never");
}

TEST(BuildRows, SupportBaseline) {
  Fixture f;
  struct Case {
    std::string version, cluster, shownCluster, status;
    Tone tone;
  };
  // Only the major version decides the status, and 7 or lower is out of support. An empty or
  // unreadable version yields major 0 and so reads as Supported. A host without a cluster is shown
  // as Standalone.
  const Case cases[] = {
      {"7.0.3", "Prod", "Prod", "Out of support", Tone::Crit},
      {"8.0.2", "", "Standalone", "Supported", Tone::Ok},
      {"", "Lab", "Lab", "Supported", Tone::Ok},
      {"6.5.0", "", "Standalone", "Out of support", Tone::Crit},
      {"abc", "", "Standalone", "Supported", Tone::Ok},
  };
  for (const Case& c : cases) {
    Host h;
    h.Name = "esx";
    h.Version = c.version;
    h.Build = "24022510";
    h.Cluster = c.cluster;
    f.inv.Hosts.push_back(h);
  }
  const auto& rows = f.run(buildRows);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(f.text(i, 3), cases[i].shownCluster) << i;
    EXPECT_EQ(f.tone(i, 3), Tone::None) << i;
    EXPECT_EQ(f.text(i, 4), cases[i].status) << i;
    EXPECT_EQ(f.tone(i, 4), cases[i].tone) << i;
  }
  EXPECT_EQ(f.text(2, 1), kDash);
  EXPECT_EQ(rows[0].Detail().at(0).Title, "General");
}

// Reduces the rows to label and value pairs. The strings are copies, so a table stays valid after
// the fixture runs again.
std::vector<std::pair<std::string, std::string>> sourceTable(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Row& r : rows)
    out.emplace_back(std::string(r.Cells.at(0).text()), std::string(r.Cells.at(1).text()));
  return out;
}

TEST(SourceRows, EmptyInventoryStillHasTwelveRows) {
  Fixture f;
  const auto& rows = f.run(sourceRows);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Server", kDash},      {"Source", kDash},         {"Product", kDash},
      {"Version", kDash},     {"Build", kDash},          {"API type", kDash},
      {"API version", kDash}, {"Instance UUID", kDash},  {"Scanned by", kDash},
      {"Collected", kDash},   {"Collection time", "0s"}, {"VMs / hosts / datastores", "0 / 0 / 0"},
  };
  // Compares the whole table, so the labels and their order are fixed as well as the placeholders.
  // The last two rows show zeros where the others show a dash.
  EXPECT_EQ(sourceTable(rows), want);
  for (const Row& r : rows) {
    for (const Cell& c : r.Cells) {
      EXPECT_EQ(c.tone(), Tone::None);
      EXPECT_FALSE(c.hasNum());
    }
    // The detail of a source row repeats that row: one section titled with the label, holding one
    // field with the same label and value.
    auto detail = r.Detail();
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0].Title, r.Cells[0].text());
    ASSERT_EQ(detail[0].Fields.size(), 1u);
    EXPECT_EQ(detail[0].Fields[0].Label, r.Cells[0].text());
    EXPECT_EQ(detail[0].Fields[0].Value, r.Cells[1].text());
  }
}

TEST(SourceRows, FilledSourceAndZoneForms) {
  Fixture f;
  // A reference into the inventory, so the later changes to CollectedAt reach it; each run builds
  // a new index and picks them up.
  auto& s = f.inv.Source;
  s.Kind = "live";
  s.Server = "vc01.example.com";
  s.Username = "audit@vsphere.local";
  s.FullName = "VMware vCenter Server 8.0.3 build-24022515";
  s.Version = "8.0.3";
  s.Build = "24022515";
  s.APIType = "VirtualCenter";
  s.APIVersion = "8.0.3.0";
  s.InstanceID = "0f2e4c1a-9d7b-4e3f-8a21-5c6d7e8f9a0b";
  s.CollectedAt = base::Time::unix(base::Time::fromCivil(2024, 3, 1, 8, 15, 42).unixSeconds());
  s.Duration = 42'340 * base::kMillisecond;
  VM vm = vmNamed("a"), tmpl = vmNamed("t");
  tmpl.Template = true;
  // The same VM twice counts as two, and the template is not counted, which gives the 2 in "2 / 2
  // / 5". For hosts and datastores, default entries are enough because only their number is shown.
  f.inv.VMs = {vm, vm, tmpl};
  f.inv.Hosts.resize(2);
  f.inv.Datastores.resize(5);

  auto table = sourceTable(f.run(sourceRows));
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table[0].second, "vc01.example.com");
  EXPECT_EQ(table[1].second, "live");
  EXPECT_EQ(table[2].second, "VMware vCenter Server 8.0.3 build-24022515");
  EXPECT_EQ(table[5].second, "VirtualCenter");
  EXPECT_EQ(table[7].second, "0f2e4c1a-9d7b-4e3f-8a21-5c6d7e8f9a0b");
  EXPECT_EQ(table[8].second, "audit@vsphere.local");
  EXPECT_EQ(table[9].second, "2024-03-01 08:15 UTC");
  EXPECT_EQ(table[10].second, "42.3s");
  EXPECT_EQ(table[11].second, "2 / 2 / 5");

  // A named zone shows its abbreviation; an unnamed one its offset.
  s.CollectedAt = base::Time::fromCivil(2024, 3, 1, 9, 15, 0, 0, 3600, "CET");
  EXPECT_EQ(sourceTable(f.run(sourceRows))[9].second, "2024-03-01 09:15 CET");
  // The offset is given in seconds: -(5 * 3600 + 30 * 60) is -19800, shown as -0530. The clock
  // time is printed as it reads in that zone, not converted to UTC.
  s.CollectedAt = base::Time::fromCivil(2024, 3, 1, 2, 45, 0, 0, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(sourceTable(f.run(sourceRows))[9].second, "2024-03-01 02:45 -0530");
  s.CollectedAt = base::Time::fromCivil(2024, 3, 1, 13, 45, 0, 0, 5 * 3600 + 30 * 60);
  EXPECT_EQ(sourceTable(f.run(sourceRows))[9].second, "2024-03-01 13:45 +0530");
}

TEST(HygieneRows, EmptyInventory) {
  Fixture f;
  // The source builder is missing from this list because it returns its twelve rows even for an
  // empty inventory. The loop needs the builders to share one signature, since auto deduces a
  // single function pointer type.
  for (auto builder : {snapshotRows, toolsRows, orphanRows, mediaRows, hwRows, overcommitRows, poweredOffRows,
                       licenseRows, buildRows})
    EXPECT_TRUE(f.run(builder).empty());
}

}  // namespace
}  // namespace km::report

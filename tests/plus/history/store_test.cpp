// The scan history: scans kept across a restart with the figures of their
// report, identical scans once, retention by count and age, and the faults
// (damaged, read-only, locked or newer database; a writer killed half-way).
#include "plus/history/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/gzip.hpp"
#include "demo/demo.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/sources/combine.hpp"
#include "report/build.hpp"
#include "report/overview.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::history {
namespace {

using stores::testing::TempDir;

// Whole seconds of the real clock: the store prunes by it when it opens.
const base::Time kNow = base::Time::unix(base::Time::now().unixSeconds());
constexpr int64_t kDayNs = 86400 * base::kSecond;

// The two things Store::keep needs for one scan: the description with its figures, and the
// compressed file with its digest.
struct Scan {
  ScanInfo info;
  PackedScan packed;
};

Scan scanOf(const inventory::Inventory& inv) {
  auto ix = std::make_shared<report::Index>(inv, inv.AsOf(kNow));
  auto packed = packScan(inv);
  EXPECT_TRUE(packed.has_value());
  // Braces evaluate from left to right, so plainBytes is read before the packed scan is moved
  // away.
  return Scan{describeScan(*ix, packed->plainBytes), std::move(*packed)};
}

// The demo estate collected `daysAgo` days before kNow.
inventory::Inventory demoAt(int64_t daysAgo, const std::string& server = "vc01.northwind.example") {
  inventory::Inventory inv = demo::Inventory(kNow.add(-daysAgo * kDayNs));
  inv.Source.Server = server;
  return inv;
}

// Returns null after recording the failure, so callers check the pointer before using it. Dropping
// the returned pointer closes the store, which several tests use to reopen the same file.
std::unique_ptr<Store> openStore(const std::string& path, Retention r = {}) {
  auto store = Store::open(path, r);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? std::move(*store) : nullptr;
}

// The sum of one column's numbers in one of the report's views, with the
// column found by its name; rows whose Power reads "Template" are left out,
// as the figures leave templates out.
int64_t columnSum(const report::Report& rep, std::string_view view, std::string_view column) {
  for (size_t k = 0; k < rep.viewCount(); ++k) {
    const auto& v = rep.viewAt(k);
    if (v.ID != view) continue;
    auto at = [&](std::string_view name) {
      // A missing name gives the number of columns, one past the last index. A view without a
      // Power column therefore counts all its rows, while a missing summed column is reported as a
      // failure.
      return static_cast<size_t>(std::find(v.Columns.begin(), v.Columns.end(), name) - v.Columns.begin());
    };
    const size_t i = at(column), power = at("Power");
    EXPECT_LT(i, v.Columns.size()) << view << " has no column " << column;
    // No total of sizes or counts is negative, so -1 also fails the caller's comparison.
    if (i >= v.Columns.size()) return -1;
    double sum = 0;
    for (const auto& row : v.Rows)
      if (power >= v.Columns.size() || row.Cells[power].text() != "Template") sum += row.Cells[i].num();
    return static_cast<int64_t>(sum);
  }
  ADD_FAILURE() << "no view " << view;
  return -1;
}

int64_t kpiValue(const report::Overview& o, std::string_view label) {
  for (const auto& k : o.kpis)
    if (k.label == label) return std::stoll(k.value);
  // No count can be -1, so a label that has been renamed makes the comparison fail instead of
  // passing as zero.
  return -1;
}
int64_t partCount(const report::Overview& o, std::string_view kpi, std::string_view part) {
  for (const auto& k : o.kpis)
    if (k.label == kpi)
      for (const auto& p : k.parts)
        if (p.label == part) return p.n;
  // Unlike kpiValue, a missing part counts as 0, which agrees with a figure of 0 when the report
  // leaves out a part that has nothing in it.
  return 0;
}

TEST(HistoryStore, LivesInTheDataFolder) {
  using stores::testing::ScopedEnv;
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(Store::defaultPath().value(), "/srv/data/kestrelmark/history.db");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(Store::defaultPath().value(), "/home/ana/.local/share/kestrelmark/history.db");
  }
  // A relative XDG_DATA_HOME gives an error; it is neither resolved against the current folder nor
  // replaced by the one under HOME.
  ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
  EXPECT_FALSE(Store::defaultPath());
}

// Compares the figures with those the report shows, keeps the scan, closes the store and reads
// everything back through a second one. The figures are checked against the report's views and
// overview, so a change to how either counts must be matched in describeScan.
TEST(HistoryStore, KeepsScansAcrossARestartWithTheFiguresOfTheirReport) {
  TempDir dir;
  const std::string path = dir / "data/kestrelmark/history.db";
  inventory::Inventory inv = demoAt(1);
  report::Report rep = report::Build(inv, inv.AsOf(kNow));
  // The size is given as 0 because nothing is packed yet; it is filled in from the packed scan
  // before keeping.
  ScanInfo info = describeScan(*rep.index, 0);
  const report::Overview& o = *rep.Overview;
  EXPECT_EQ(info.figures.vms, kpiValue(o, "Virtual machines"));
  EXPECT_EQ(info.figures.poweredOn, partCount(o, "Virtual machines", "on"));
  EXPECT_EQ(info.figures.hosts, kpiValue(o, "ESXi hosts"));
  EXPECT_EQ(info.figures.snapshots, kpiValue(o, "Snapshots"));
  EXPECT_EQ(info.figures.findingsCritical, partCount(o, "Findings", "critical"));
  EXPECT_EQ(info.figures.findingsWarning, partCount(o, "Findings", "warning"));
  EXPECT_EQ(info.figures.findingsInfo, partCount(o, "Findings", "info"));
  // The three severities must add up to the report's total, so a finding of some further severity
  // would show here.
  EXPECT_EQ(info.figures.findingsCritical + info.figures.findingsWarning + info.figures.findingsInfo,
            kpiValue(o, "Findings"));
  EXPECT_GT(info.figures.vcpus, info.figures.vms);
  EXPECT_EQ(info.figures.vcpus, columnSum(rep, "vms", "vCPU"));
  EXPECT_EQ(info.figures.memoryMb, columnSum(rep, "vms", "Memory"));
  EXPECT_GT(info.figures.storageUsedBytes, 0);
  EXPECT_EQ(info.figures.storageCapacityBytes, columnSum(rep, "datastores", "Capacity"));
  EXPECT_EQ(info.figures.storageUsedBytes,
            columnSum(rep, "datastores", "Capacity") - columnSum(rep, "datastores", "Free"));
  EXPECT_EQ(info.figures.storageProvisionedBytes, columnSum(rep, "datastores", "Provisioned"));
  EXPECT_GE(info.figures.storageProvisionedBytes, info.figures.storageUsedBytes);
  // A scan of one server is still described by a list of sources, with one entry whose figures
  // equal the total.
  ASSERT_EQ(info.sources.size(), 1u);
  EXPECT_EQ(info.sources[0].figures, info.figures);

  int64_t id = 0;
  {
    // The folders data/kestrelmark are not made by the test, so opening the store has to create
    // them. The store closes at the end of this block, and what is read later comes from disk.
    auto store = openStore(path);
    ASSERT_TRUE(store);
    auto packed = packScan(inv);
    ASSERT_TRUE(packed);
    info.fileBytes = packed->plainBytes;
    auto kept = store->keep(info, *packed, kNow);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->outcome, KeepOutcome::Added);
    id = kept->id;
  }
  // Only the owner may read the file or enter its folder, since a scan describes a whole estate.
  EXPECT_EQ(stores::testing::mode(path), 0600u);
  EXPECT_EQ(stores::testing::mode(dir / "data/kestrelmark"), 0700u);
  {
    // The journal is a write-ahead log, kept in the file itself.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  auto store = openStore(path);
  ASSERT_TRUE(store);
  auto list = store->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ScanInfo& back = list->front();
  EXPECT_EQ(back.id, id);
  EXPECT_EQ(back.figures, info.figures);
  EXPECT_EQ(back.kind, "demo");
  EXPECT_EQ(back.server, "vc01.northwind.example");
  EXPECT_TRUE(back.collectedAt.identical(inv.Source.CollectedAt));
  EXPECT_EQ(back.keptAt, kNow);
  ASSERT_EQ(back.sources.size(), 1u);
  EXPECT_EQ(back.sources[0].key, inv.Source.InstanceID);

  // The kept file opens again as the same scan.
  auto file = store->file(id);
  ASSERT_TRUE(file && *file);
  auto reopened = unpackScan(base::Context::background(), **file);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // Both sides are encoded again, so the comparison covers everything a scan file holds without
  // listing its fields.
  EXPECT_EQ(inventory::EncodeScanFile(*reopened), inventory::EncodeScanFile(inv));
  EXPECT_EQ(static_cast<size_t>(back.fileBytes), inventory::EncodeScanFile(inv).size());
  EXPECT_EQ(*store->integrityCheck(), "ok");
}

// Rows kept before scans were packed with zstd hold gzip: they open as they
// did, next to zstd rows, and read back byte for byte.
TEST(HistoryStore, OpensGzipAndZstdRowsAlike) {
  TempDir dir;
  auto store = openStore(dir / "history.db");
  ASSERT_TRUE(store);
  inventory::Inventory older = demoAt(3, "vc-old.northwind.example");
  inventory::Inventory newer = demoAt(1, "vc-new.northwind.example");
  Scan old = scanOf(older);
  old.packed.data.clear();
  old.packed.encoding = "gzip";
  {
    base::GzipStream gz([&](std::string_view b) -> base::Status {
      old.packed.data.append(b);
      return {};
    });
    ASSERT_TRUE(gz.write(inventory::EncodeScanFile(older)));
    ASSERT_TRUE(gz.finish());
  }
  Scan fresh = scanOf(newer);
  EXPECT_EQ(fresh.packed.encoding, "zstd");
  EXPECT_LT(fresh.packed.data.size(), static_cast<size_t>(fresh.packed.plainBytes));
  for (const auto& [scan, inv] : {std::pair{&old, &older}, std::pair{&fresh, &newer}}) {
    auto kept = store->keep(scan->info, scan->packed, kNow);
    ASSERT_TRUE(kept) << kept.error().message();
    auto file = store->file(kept->id);
    ASSERT_TRUE(file && *file);
    auto reopened = unpackScan(base::Context::background(), **file);
    ASSERT_TRUE(reopened) << scan->packed.encoding << ": " << reopened.error().message();
    EXPECT_EQ(inventory::EncodeScanFile(*reopened), inventory::EncodeScanFile(*inv)) << scan->packed.encoding;
    auto plain = inflateScan(**file);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, inventory::EncodeScanFile(*inv)) << scan->packed.encoding;
  }
  // A damaged or cut zstd row is refused, not read as a smaller scan.
  std::string cut = fresh.packed.data.substr(0, fresh.packed.data.size() / 2);
  EXPECT_FALSE(unpackScan(base::Context::background(), cut));
  EXPECT_FALSE(inflateScan(cut));
}

// A scan already kept is told by its digest before it is packed; a new one
// is packed with the digest it was found by.
TEST(HistoryStore, TellsAKeptScanBeforePackingIt) {
  TempDir dir;
  auto store = openStore(dir / "history.db");
  ASSERT_TRUE(store);
  inventory::Inventory inv = demoAt(2);
  auto first = packUnlessKept(*store, inv);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->scan);
  EXPECT_EQ(first->scan->digest, scanOf(inv).packed.digest);
  EXPECT_EQ(first->scan->digest, hashScan(inv)->digest);
  EXPECT_EQ(first->scan->plainBytes, hashScan(inv)->plainBytes);
  auto ix = std::make_shared<report::Index>(inv, inv.AsOf(kNow));
  auto kept = store->keep(describeScan(*ix, first->scan->plainBytes), *first->scan, kNow);
  ASSERT_TRUE(kept && kept->outcome == KeepOutcome::Added);

  inventory::Inventory again = inv;
  again.MarkImported();  // the same scan opened from its file
  auto second = packUnlessKept(*store, again);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->scan);
  EXPECT_EQ(second->keptAs, kept->id);

  // Another vCenter, and the same collection with other content: both new.
  inventory::Inventory other = demoAt(2, "vc02.northwind.example");
  inventory::Inventory edited = inv;
  edited.VMs.front().Name += "-edited";
  for (const inventory::Inventory* next : {&other, &edited}) {
    auto third = packUnlessKept(*store, *next);
    ASSERT_TRUE(third && third->scan);
    EXPECT_NE(third->scan->digest, first->scan->digest);
    EXPECT_EQ(third->scan->digest, hashScan(*next)->digest);
  }
}

TEST(HistoryStore, KeepsAnIdenticalScanOnce) {
  TempDir dir;
  auto store = openStore(dir / "history.db");
  ASSERT_TRUE(store);
  inventory::Inventory inv = demoAt(2);
  Scan first = scanOf(inv);
  ASSERT_EQ(store->keep(first.info, first.packed, kNow)->outcome, KeepOutcome::Added);

  // The same scan again, and saved and opened again (its kind is then "imported").
  inventory::Inventory imported = inv;
  imported.MarkImported();
  // The kind is the only thing that may differ, and it is left out of the digest. Both copies must
  // therefore be recognised and answered with the id of the scan already kept.
  for (const auto& again : {inv, imported}) {
    Scan s = scanOf(again);
    auto kept = store->keep(s.info, s.packed, kNow);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->outcome, KeepOutcome::AlreadyKept);
    EXPECT_EQ(kept->id, store->list()->front().id);
  }
  // One VM more is another scan; so is a VM named with the kind word.
  inventory::Inventory changed = inv;
  changed.VMs.push_back(changed.VMs.front());
  // Only the value of a source's kind is masked. Masking the bare word anywhere would make scans
  // that differ in such a name look the same.
  changed.VMs.back().Name = "imported";
  Scan other = scanOf(changed);
  EXPECT_EQ(store->keep(other.info, other.packed, kNow)->outcome, KeepOutcome::Added);
  EXPECT_EQ(store->list()->size(), 2u);
}

// SHA-256 of `file` with each source kind read as "*", the plain way.
std::string neutralSha256(std::string file) {
  for (const char* kind : {"live", "demo", "imported"}) {
    const std::string from = std::string("\"kind\":\"") + kind + "\"";
    // The search goes on from the same place: the replacement holds "*", so it cannot match again
    // and the loop ends.
    for (size_t at = file.find(from); at != std::string::npos; at = file.find(from, at))
      file.replace(at, from.size(), "\"kind\":\"*\"");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(file.data(), file.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST(HistoryStore, TheDigestNamesTheFileWhateverPiecesItComesIn) {
  // Source kinds close together, so that the pieces cut through some of them.
  inventory::Inventory inv = demoAt(1);
  // One source in three is "live" and the others are "imported", which gives 1334 and 2666,
  // besides the scan's own "demo" source. All three kinds thus occur, with different lengths.
  for (int i = 0; i < 4000; ++i) {
    inv.Sources.push_back(inv.Source);
    inv.Sources.back().Kind = i % 3 ? "imported" : "live";
  }
  const std::string file = inventory::EncodeScanFile(inv);
  ASSERT_NE(file.find("\"kind\":\"demo\""), std::string::npos);
  const std::string expected = neutralSha256(file);
  EXPECT_EQ(packScan(inv)->digest, expected);
  // The opening part of a source kind, up to and including the quote before its value, is 8
  // characters, so pieces of 7, 8 and 9 shift their cuts against it, and pieces of 1 cut
  // everywhere. The sizes around 65536 try the edges of a 64 KiB block, and the last one hands
  // over the file whole.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{4096},
                       size_t{65535}, size_t{65536}, size_t{70001}, file.size()}) {
    SCOPED_TRACE(piece);
    ScanDigest d;
    // Each piece must carry on where the one before ended. A digest that looked for kinds only
    // inside one piece would miss those cut in two. substr shortens the last piece to what is
    // left.
    for (size_t at = 0; at < file.size(); at += piece) d.update(std::string_view(file).substr(at, piece));
    EXPECT_EQ(d.finish(), expected);
  }
  // Only whole source kinds are masked: a longer value, or a kind of another record, counts.
  for (std::string text : {R"({"kind":"livex"})", R"({"kind":"cdrom"})", R"({"name":"kind\":\"live"})"}) {
    SCOPED_TRACE(text);
    ScanDigest d;
    d.update(text);
    // None of the three texts contains a complete source kind: one value runs on, one is another
    // word, and one has escaped quotes. Their digest is therefore that of the unchanged text.
    EXPECT_EQ(d.finish(), neutralSha256(text));
    ScanDigest other;
    other.update(R"({"kind":"*"})");
    EXPECT_NE(neutralSha256(text), other.finish());
  }
}

// The limits are a count and a number of days, here 3 scans and 30 days. Age is measured from when
// a scan was collected, not from when it was kept, so the order of keeping must not matter.
TEST(HistoryStore, RetentionRemovesTheOldestByCountAndByAge) {
  TempDir dir;
  const std::string path = dir / "history.db";
  {
    auto store = openStore(path, Retention{3, 30});
    ASSERT_TRUE(store);
    // Kept out of order: the count keeps the three taken last.
    for (int64_t daysAgo : {5, 1, 4, 2, 3}) {
      Scan s = scanOf(demoAt(daysAgo));
      ASSERT_TRUE(store->keep(s.info, s.packed, kNow));
    }
    std::vector<int64_t> ages;
    auto list = store->list();
    // The clock was cut to whole seconds and the scans lie whole days before it, so the division
    // has no remainder. The list comes newest first.
    for (const auto& s : *list) ages.push_back(kNow.sub(s.collectedAt) / kDayNs);
    EXPECT_EQ(ages, (std::vector<int64_t>{1, 2, 3}));

    // Older than the age limit: not kept at all.
    Scan old = scanOf(demoAt(31));
    EXPECT_EQ(store->keep(old.info, old.packed, kNow)->outcome, KeepOutcome::TooOld);
    // Beyond the count once kept: the new scan itself goes.
    Scan older = scanOf(demoAt(10));
    // Ten days is within the age limit, but the scan would be the oldest of four with room for
    // three. The caller gets the same answer as for one past the age limit: it was not kept.
    EXPECT_EQ(store->keep(older.info, older.packed, kNow)->outcome, KeepOutcome::TooOld);
    EXPECT_EQ(store->list()->size(), 3u);

    // Time passes: the age limit takes what has grown too old.
    auto removed = store->prune(kNow.add(28 * kDayNs + kDayNs / 2));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2);
  }
  // A tighter count applies when the store opens.
  auto store = openStore(path, Retention{0, 400});
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->list()->empty());
  EXPECT_EQ(*store->integrityCheck(), "ok");
}

// An age limit longer than the clock can count back (say "keep for ever"
// as a huge number of days) keeps every scan rather than none.
TEST(HistoryStore, AnAgeLimitBeyondTheClockKeepsEveryScan) {
  // A signed 64-bit count of nanoseconds ends at about 106,751 days. The first value fits but
  // reaches back some 68 years, to before 1970; the others do not fit, and a plain multiplication
  // would overflow and could turn the limit into one that removes everything.
  for (int64_t days : {int64_t{25'000}, int64_t{200'000}, int64_t{1'000'000'000'000}, INT64_MAX}) {
    SCOPED_TRACE(days);
    TempDir dir;
    auto store = openStore(dir / "history.db", Retention{100, days});
    ASSERT_TRUE(store);
    Scan s = scanOf(demoAt(400));
    auto kept = store->keep(s.info, s.packed, kNow);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->outcome, KeepOutcome::Added);
    // A year later the scan is 765 days old, still far below the smallest limit tried here.
    auto removed = store->prune(kNow.add(365 * kDayNs));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0);
    EXPECT_EQ(store->list()->size(), 1u);
  }
}

TEST(HistoryStore, AnOlderSchemaIsMigratedWithItsScans) {
  TempDir dir;
  const std::string path = dir / "history.db";
  {
    auto store = openStore(path);
    Scan s = scanOf(demoAt(1));
    ASSERT_TRUE(store->keep(s.info, s.packed, kNow));
  }
  // Back to the first schema, as the first version of the program left it.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "DROP TABLE schedules; DROP TABLE deliveries; DROP TABLE activity; "
                   "ALTER TABLE scans DROP COLUMN kept_by; ALTER TABLE scans DROP COLUMN files_complete; "
                   "PRAGMA user_version = 1;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  auto store = openStore(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->list()->size(), 1u);
  // A scan kept before the history noted its file listing: unknown.
  EXPECT_EQ(store->list()->front().filesComplete, std::nullopt);
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  for (const char* sql :
       {"SELECT count(*) FROM schedules", "SELECT count(*) FROM activity",
        "SELECT count(*) FROM scans WHERE kept_by = ''", "SELECT count(owner) FROM schedules"}) {
    SCOPED_TRACE(sql);
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    sqlite3_finalize(st);
  }
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  sqlite3_step(st);
  EXPECT_EQ(sqlite3_column_int(st, 0), kSchemaVersion);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(HistoryStore, DeletesOneScanWithItsFile) {
  TempDir dir;
  auto store = openStore(dir / "history.db");
  ASSERT_TRUE(store);
  Scan a = scanOf(demoAt(1)), b = scanOf(demoAt(2));
  int64_t idA = store->keep(a.info, a.packed, kNow)->id;
  int64_t idB = store->keep(b.info, b.packed, kNow)->id;
  EXPECT_TRUE(*store->remove(idA));
  // Removing a scan that is gone is a successful call that answers false, so callers can tell it
  // from a database error.
  EXPECT_FALSE(*store->remove(idA));
  // The outer result is the success of the query and the inner optional the scan: not found is an
  // empty optional, not an error.
  EXPECT_FALSE(store->find(idA)->has_value());
  EXPECT_FALSE(store->file(idA)->has_value());
  EXPECT_TRUE(store->find(idB)->has_value());
  EXPECT_TRUE(store->file(idB)->has_value());
}

TEST(HistoryStore, KeepsEachSourceOfACombinedScanWithItsOwnFigures) {
  auto one = std::make_shared<inventory::Inventory>(demoAt(1, "vc-a.example"));
  auto two = std::make_shared<inventory::Inventory>(demoAt(1, "vc-b.example"));
  // Both sources start from the same demo estate. Cutting one down to ten VMs gives them different
  // figures, so mixing them up would show.
  two->VMs.resize(10);
  // A source is keyed by its InstanceID, so each needs its own to be told apart in the description
  // and after reading back.
  one->Source.InstanceID = "A";
  two->Source.InstanceID = "B";
  std::vector<sources::Part> parts = {sources::split(*one).front(), sources::split(*two).front()};
  auto combined = sources::combine(parts);
  ASSERT_TRUE(combined) << combined.error().message();
  Scan s = scanOf(*combined);
  ASSERT_EQ(s.info.sources.size(), 2u);
  EXPECT_EQ(s.info.sources[0].key, "A");
  EXPECT_EQ(s.info.sources[1].server, "vc-b.example");
  EXPECT_EQ(s.info.sources[0].figures, scanOf(*one).info.figures);
  EXPECT_EQ(s.info.sources[1].figures.vms + s.info.sources[0].figures.vms, s.info.figures.vms);

  TempDir dir;
  auto store = openStore(dir / "history.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->keep(s.info, s.packed, kNow));
  auto back = store->list();
  ASSERT_EQ(back->front().sources.size(), 2u);
  EXPECT_EQ(back->front().sources[1].figures, s.info.sources[1].figures);
  EXPECT_EQ(back->front().sources[1].key, "B");
}

// Holds an exclusive lock on the database for its lifetime.
struct Locker {
  sqlite3* db = nullptr;
  explicit Locker(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // The database uses a write-ahead log, where BEGIN EXCLUSIVE alone still lets others read. The
    // exclusive locking mode, set first, keeps other connections out altogether.
    sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  // Closing rolls back the open transaction, so the file is left without changes and free for
  // others.
  ~Locker() { sqlite3_close(db); }
};

TEST(HistoryStore, ADamagedUnreadableLockedOrNewerDatabaseIsRefusedWithItsName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const std::string& p) { stores::testing::writeFile(p, std::string(8192, 'x')); },
       "file is not a database"},
      {"a folder", [](const std::string& p) { std::filesystem::create_directories(p); }, ""},
      {"read-only",
       [](const std::string& p) {
         openStore(p);
         ::chmod(p.c_str(), 0400);
       },
       "read-only"},
      {"locked", [](const std::string&) {}, "locked"},
      {"a symbolic link",
       [](const std::string& p) {
         openStore(p + ".elsewhere");
         ::symlink((p + ".elsewhere").c_str(), p.c_str());
       },
       "is a symbolic link"},
      {"newer",
       [](const std::string& p) {
         openStore(p);
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "newer Kestrelmark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "read-only" && ::geteuid() == 0) continue;  // root writes anyway
    TempDir dir;
    const std::string path = dir / "history.db";
    c.spoil(path);
    std::optional<Locker> lock;
    if (std::string_view(c.name) == "locked") {
      openStore(path);
      lock.emplace(path);
    }
    auto before = std::filesystem::is_regular_file(path) ? stores::testing::readFile(path) : std::nullopt;
    auto started = std::chrono::steady_clock::now();
    auto store = Store::open(path, {}, 200);
    ASSERT_FALSE(store);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(store.error().message().rfind(path, 0), 0u) << store.error().message();
    EXPECT_NE(store.error().message().find(c.reason), std::string::npos) << store.error().message();
    if (before) {
      EXPECT_EQ(stores::testing::readFile(path), before);  // left as it was
    }
  }
}

// The file and its folder are made owner-only again when found wider.
TEST(HistoryStore, TheFileAndItsFolderAreTheOwnersOnly) {
  TempDir dir;
  const std::string folder = dir / "data";
  const std::string path = folder + "/history.db";
  openStore(path);
  ::chmod(path.c_str(), 0644);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(Store::open(path, {}));
  EXPECT_EQ(stores::testing::mode(path), 0600u);
  EXPECT_EQ(stores::testing::mode(folder), 0700u);
}

TEST(HistoryStore, AWriterKilledHalfWayLeavesEveryCommittedScan) {
  TempDir dir;
  const std::string path = dir / "history.db";
  // A large scan: the demo estate many times over, so a write takes a while;
  // notes that differ VM by VM keep it large once packed.
  inventory::Inventory big = demoAt(1);
  const auto vms = big.VMs;
  uint64_t noise = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 200; ++i)
    for (auto vm : vms) {
      vm.Name += "-" + std::to_string(i);
      vm.UUID = std::to_string(i) + vm.UUID;
      for (int k = 0; k < 4; ++k) {
        noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
        vm.Annotation += fmt::format("{:016x}", noise);
      }
      big.VMs.push_back(std::move(vm));
    }
  Scan scan = scanOf(big);
  ASSERT_GT(scan.packed.data.size(), 200'000u);

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    auto store = Store::open(path, Retention{1000, 4000});
    if (!store) ::_exit(2);
    for (int i = 0;; ++i) {
      // Each scan differs (its digest), each write is one transaction.
      PackedScan p = scan.packed;
      p.digest = std::to_string(i);
      auto kept = (*store)->keep(scan.info, p, kNow);
      if (!kept) ::_exit(3);
      int64_t id = kept->id;
      if (::write(pipefd[1], &id, sizeof id) != sizeof id) ::_exit(4);
    }
  }
  ::close(pipefd[1]);
  std::set<int64_t> committed;
  int64_t id = 0;
  while (committed.size() < 5 && ::read(pipefd[0], &id, sizeof id) == sizeof id) committed.insert(id);
  // Half-way through the next write.
  ::usleep(3000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(pipefd[0], &id, sizeof id) == sizeof id) committed.insert(id);
  ::close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
  ASSERT_GE(committed.size(), 5u);

  auto store = openStore(path, Retention{1000, 4000});
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->integrityCheck(), "ok");
  std::set<int64_t> kept;
  auto list = store->list();
  ASSERT_TRUE(list);
  for (const auto& s : *list) kept.insert(s.id);
  for (int64_t c : committed) EXPECT_TRUE(kept.count(c)) << "scan " << c << " lost";
  auto file = store->file(*committed.rbegin());
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, scan.packed.data);
}

}  // namespace
}  // namespace km::plus::history

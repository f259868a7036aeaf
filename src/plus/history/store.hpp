#pragma once
// The scan history: one SQLite database file (history.db in the user's data
// folder, owner-only, WAL journal) that keeps every loaded scan with its
// figures and its scan file (packed), so that scans can be charted over time
// and opened again. Every write is one transaction, so a program killed
// half-way leaves every committed scan intact. The schema has a version and
// migrations; a database of a newer schema is refused, not changed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "plus/history/figures.hpp"
#include "plus/history/packed_scan.hpp"
#include "plus/history/sqlite.hpp"

namespace km::plus::history {

inline constexpr int64_t kDefaultKeep = 100;
inline constexpr int64_t kDefaultKeepDays = 400;
inline constexpr int kSchemaVersion = 7;

// Brings a database to the current schema (or refuses a newer one); for a
// connection that the store does not own, such as a database in memory.
base::Status migrateSchema(sqlite::Database& db);

// Oldest scans go first: beyond `keep` scans, or taken more than `keepDays`
// days ago.
struct Retention {
  int64_t keep = kDefaultKeep;
  int64_t keepDays = kDefaultKeepDays;
};

// One kept scan, without its file.
struct ScanInfo {
  int64_t id = 0;
  std::string kind;                    // the kind it was first kept as
  std::string server;                  // the scan's server (a combined scan's label)
  base::Time collectedAt;              // zero when the scan does not say
  base::Time keptAt;                   // when it was stored
  int64_t fileBytes = 0;               // size of the scan file, uncompressed
  Figures figures;                     // the whole scan
  std::vector<SourceFigures> sources;  // each vCenter or host on its own
  // Whether every datastore's files were listed; unknown for scans kept
  // before the history said.
  std::optional<bool> filesComplete;
  // The account that showed or kept it ("" for none, or before there were
  // accounts).
  std::string keptBy;

  // The time it is charted and aged by: collected, else kept.
  base::Time takenAt() const { return collectedAt.isZero() ? keptAt : collectedAt; }
};

// Every datastore's files were listed in this scan.
bool filesListed(const inventory::Inventory& inv);

// The scan's facts as the history keeps them (id and keptAt are left to the store).
ScanInfo describeScan(const report::Index& ix, int64_t fileBytes);

enum class KeepOutcome { Added, AlreadyKept, TooOld };
struct KeepResult {
  KeepOutcome outcome = KeepOutcome::Added;
  int64_t id = 0;  // the new or the existing scan; 0 when too old
};

class Store {
 public:
  // <data folder>/kestrelmark/history.db.
  static base::Result<std::string> defaultPath();
  // Opens or creates the database (and its folder, 0700; the file 0600).
  // Errors name the file.
  static base::Result<std::unique_ptr<Store>> open(const std::string& path, Retention retention,
                                                   int busyTimeoutMs = 5000);

  const std::string& path() const { return path_; }
  const Retention& retention() const { return retention_; }

  // Keeps a scan unless one with the same digest is kept already or it is
  // older than the retention; then applies the retention. One transaction.
  base::Result<KeepResult> keep(const ScanInfo& info, const PackedScan& packed, base::Time now);
  // Every kept scan, newest first.
  base::Result<std::vector<ScanInfo>> list() const;
  base::Result<std::optional<ScanInfo>> find(int64_t id) const;
  // Whether a kept scan has every collection of `inv` (origin and time): a
  // scan that no kept one has is new without a look at its content.
  base::Result<bool> mayHold(const inventory::Inventory& inv) const;
  // The kept scan of that digest, if any.
  base::Result<std::optional<int64_t>> keptAs(const std::string& digest) const;
  // The packed scan file of a kept scan (zstd, or gzip in older rows).
  base::Result<std::optional<std::string>> file(int64_t id) const;
  // False when there was no such scan.
  base::Result<bool> remove(int64_t id);
  // Applies the retention; how many scans went.
  base::Result<int64_t> prune(base::Time now);
  // SQLite's integrity_check: "ok" when sound.
  base::Result<std::string> integrityCheck() const;

 private:
  Store(std::string path, Retention retention, sqlite::Database db)
      : path_(std::move(path)), retention_(retention), db_(std::move(db)) {}
  base::Error failure(const base::Error& err) const;
  base::Result<int64_t> pruneLocked(base::Time now);
  base::Result<std::vector<ScanInfo>> select(std::optional<int64_t> id) const;

  std::string path_;
  Retention retention_;
  mutable std::mutex mu_;
  mutable sqlite::Database db_;
};

// A scan to keep: packed unless the store keeps one of the same digest
// already (found at the cost of its hash, before packing).
struct NewScan {
  std::optional<PackedScan> scan;  // none when already kept
  int64_t keptAs = 0;              // the kept scan's id when already kept
};
base::Result<NewScan> packUnlessKept(const Store& store, const inventory::Inventory& inv);

}  // namespace km::plus::history

#pragma once
// Opening a saved scan file and loading the demo estate: both replace the
// current inventory without a vSphere session. At most two scan files are
// read at once, their decoded records under one memory budget. Every scan
// file read (an import, an edition's comparison or added source) is refused
// when what the program holds and what the file will take would pass the
// program's memory limit.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "inventory/memory_budget.hpp"
#include "inventory/records.hpp"
#include "server/activity.hpp"
#include "server/http.hpp"
#include "server/live_scan.hpp"
#include "server/router.hpp"
#include "server/state_answer.hpp"

namespace km::server {

class ImportEndpoints {
 public:
  // What the program keeps for a scan file: its records and the report built
  // from them, about this many times the file's bytes (measured on large
  // estates: 2.4).
  static constexpr int64_t kKeptPerFileByte = 3;
  // While the report on screen is built again with the new file (every
  // source, and a comparison's views), the old one is still held: what the
  // program keeps beyond its start may be needed up to this many times more.
  static constexpr int64_t kRebuildFactor = 3;

  // `memoryLimit` of zero or less: base::defaultMemoryLimit().
  ImportEndpoints(LiveScan& live, const StateAnswer& state, std::function<base::Time()> now,
                  ActivityTeller tell = ActivityTeller(nullptr), int64_t memoryLimit = 0);

  void routes(Router& api);
  // Reads a scan file from the request, or answers it.
  std::optional<inventory::Inventory> decodeScan(http::ResponseWriter& w, http::Request& r);
  // Generates the demo inventory for the current time and loads it.
  void loadDemo();

  // The reads holding a slot, and what their records hold (tests).
  int reading() const { return slots_.load(); }
  const inventory::MemoryBudget& memory() const { return memory_; }

 private:
  static constexpr int kSlots = 2;
  // The refusal of a body that is no scan file at all, naming the file
  // (the query's "file") when it can be shown.
  static std::string notAScanFile(std::string_view name, char first);
  // False after answering 413 when what the process holds (`held`), the
  // rebuild of what it keeps, and `more` bytes would pass the limit.
  bool roomFor(http::ResponseWriter& w, int64_t held, int64_t more) const;
  // The answer for a failed scan-file read.
  static void writeScanError(http::ResponseWriter& w, const base::Error& err);
  void handleImport(http::ResponseWriter& w, http::Request& r);
  void handleDemo(http::ResponseWriter& w, http::Request& r);

  LiveScan& live_;
  const StateAnswer& state_;
  std::function<base::Time()> now_;
  ActivityTeller tell_;
  // Admission of concurrent scan-file reads: a counting semaphore.
  std::atomic<int> slots_{0};
  // The decoded records of the scan files being read, together.
  inventory::MemoryBudget memory_;
  int64_t memoryLimit_;
  // What the process held when the server was made: nothing of a scan yet.
  int64_t baseline_;
};

}  // namespace km::server

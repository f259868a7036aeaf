#pragma once
// Opening a saved scan file and loading the demo estate: both replace the
// current inventory without a vSphere session. At most two scan files are
// read at once, their decoded records under one memory budget.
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
  ImportEndpoints(LiveScan& live, const StateAnswer& state, std::function<base::Time()> now,
                  ActivityTeller tell = ActivityTeller(nullptr))
      : live_(live), state_(state), now_(std::move(now)), tell_(tell) {}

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
};

}  // namespace km::server

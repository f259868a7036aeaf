#pragma once
// What a scheduled run has to tell: the scan against the one kept before it
// for the same server (the changes by kind, the findings that are new or
// resolved, the capacity figures that crossed the 75% or 90% mark), the
// critical findings now standing, the link to the kept scan; or why the run
// failed. Computed once per run, then worded for mail and for webhooks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "inventory/records.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/notify/targets.hpp"
#include "report/model.hpp"

namespace km::plus::notify {

struct KindCounts {
  std::string kind;  // "VM", "Host", …
  int64_t added = 0, removed = 0, changed = 0;
};

struct StandingFinding {
  std::string title;
  std::string object;
};

struct CapacityCrossing {
  std::string cluster;
  std::string resource;  // "CPU", "memory", "storage"
  int64_t now = 0;
  int64_t before = -1;  // -1: not in the earlier scan
};

struct RunNews {
  std::string server;
  base::Time collectedAt;
  std::string error;   // the failure of a run that could not scan; then nothing below
  bool test = false;   // a test message from the schedule form; nothing below
  bool first = false;  // no earlier scan of the server was kept
  base::Time since;    // when the earlier scan was taken
  int64_t vms = 0, hosts = 0;
  compare::Counts counts;
  std::vector<KindCounts> kinds;
  std::vector<compare::FindingChange> newFindings;  // worst first
  std::vector<compare::FindingChange> resolvedFindings;
  int64_t newCritical = 0;
  std::vector<StandingFinding> critical;  // every critical finding of the scan
  std::vector<CapacityCrossing> capacity;
  std::string link;  // the kept scan on the team service, or ""

  int64_t changeCount() const { return counts.added + counts.removed + counts.changed; }
};

// The news of a scan whose report is `now`; `before` is the earlier kept scan
// of the server, or null. `comparison` is filled for the attachments.
RunNews scanNews(const std::string& server, const report::Report& now,
                 std::shared_ptr<const inventory::Inventory> before, compare::Comparison* comparison);

RunNews failureNews(const std::string& server, const std::string& error);

// Whether a run's news is worth sending under the rule: a failure always is.
bool worthSending(const RunNews& n, SendWhen when);

}  // namespace km::plus::notify

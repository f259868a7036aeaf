#pragma once
// One row builder per view of the registry. Each reads the report index and
// returns the view's rows in inventory order (no view sorts). Rows are made
// eagerly; each row's detail is a DetailFn that builds it on request.
//
// Cells: use the constructors of format.hpp. For text taken straight from an
// inventory record prefer refCell(field), which borrows the string instead of
// copying it (the index keeps the inventory alive); textCell(...) copies and
// is right for everything computed. Details: see details.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "report/index.hpp"
#include "report/model.hpp"

namespace km::report {

// The rows of n records in record order: add(begin, end, rows) appends the
// rows of records [begin, end). A long list is built in ranges on the shared
// pool and the ranges joined, so the result is the same as one pass
// (build.cpp).
std::vector<Row> rowsInRanges(size_t n, const std::function<void(size_t, size_t, std::vector<Row>&)>& add);

// The same over a list: add(item, rows) appends one item's rows.
template <class T, class Add>
std::vector<Row> rowsOf(std::span<const T> items, Add&& add) {
  return rowsInRanges(items.size(), [&](size_t begin, size_t end, std::vector<Row>& rows) {
    for (size_t i = begin; i < end; ++i) add(items[i], rows);
  });
}

// Compute (views_compute.cpp).
std::vector<Row> vmRows(const Index& ix);
// Per row of vmRows: the VM's IP addresses and DNS name, which only its
// detail shows.
std::vector<std::string> vmSearchTexts(const Index& ix);
std::vector<Row> cpuRows(const Index& ix);
std::vector<Row> memoryRows(const Index& ix);
std::vector<Row> hostRows(const Index& ix);
std::vector<Row> clusterRows(const Index& ix);
std::vector<Row> poolRows(const Index& ix);

// Storage (views_storage.cpp).
std::vector<Row> diskRows(const Index& ix);
std::vector<Row> partitionRows(const Index& ix);
std::vector<Row> datastoreRows(const Index& ix);
std::vector<Row> hbaRows(const Index& ix);
std::vector<Row> multipathRows(const Index& ix);
std::vector<Row> fileRows(const Index& ix);

// Network (views_network.cpp).
std::vector<Row> nicRows(const Index& ix);
std::vector<Row> vswitchRows(const Index& ix);
std::vector<Row> portGroupRows(const Index& ix);
std::vector<Row> dvSwitchRows(const Index& ix);
std::vector<Row> dvPortRows(const Index& ix);
std::vector<Row> vmkRows(const Index& ix);
std::vector<Row> hostNICRows(const Index& ix);

// Health & hygiene and compliance (views_hygiene.cpp).
std::vector<Row> snapshotRows(const Index& ix);
std::vector<Row> toolsRows(const Index& ix);
std::vector<Row> orphanRows(const Index& ix);
std::vector<Row> mediaRows(const Index& ix);
std::vector<Row> hwRows(const Index& ix);
std::vector<Row> overcommitRows(const Index& ix);
std::vector<Row> poweredOffRows(const Index& ix);
std::vector<Row> licenseRows(const Index& ix);
std::vector<Row> buildRows(const Index& ix);
std::vector<Row> sourceRows(const Index& ix);

// Hygiene helpers shared with the health checks and the Overview
// (views_hygiene.cpp).
// "vmx-19" -> 19, "19" -> 19, unreadable -> 0.
int64_t hwNumber(std::string_view text);
// Newest virtual hardware version an ESXi host of this version runs; 0 unknown.
int64_t maxHWVersion(std::string_view version);
// The major number of an ESXi version; 0 when unreadable.
int64_t esxiMajor(std::string_view version);
// None when never expiring; crit when expired; warn within 90 days.
Tone licenseExpiryTone(const base::Time& now, const base::Time& expires);

// The health view (findings.cpp): one row per finding of the index.
std::vector<Row> healthRows(const Index& ix);

// The Overview, built after the views (overview.cpp).
std::shared_ptr<const Overview> overview(const Index& ix);

}  // namespace km::report

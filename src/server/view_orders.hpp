#pragma once
// The filtered and sorted row orders of the views served in windows, kept
// so that the next windows of the same view, filter and sort cost nothing.
// Bounded in entries and in row numbers held; an order belongs to one
// report and goes when that report is no longer the one shown.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "report/model.hpp"

namespace km::server {

class ViewOrders {
 public:
  using Order = std::shared_ptr<const std::vector<uint32_t>>;

  explicit ViewOrders(size_t maxEntries = 16, size_t maxRows = size_t{16} << 20)
      : maxEntries_(maxEntries), maxRows_(maxRows) {}

  // The kept order of (report, view, key), or null.
  Order find(const std::shared_ptr<const report::Report>& rep, const std::string& view,
             const std::string& key);
  // Keeps an order; drops the least recently used ones beyond the bounds
  // and every order of another report.
  void keep(const std::shared_ptr<const report::Report>& rep, const std::string& view, const std::string& key,
            Order order);
  // How many orders and row numbers are kept (for tests).
  size_t entries() const;
  size_t rows() const;

 private:
  struct Entry {
    std::weak_ptr<const report::Report> report;
    const report::Report* identity;
    std::string view;
    std::string key;
    Order order;
  };
  void dropOthers(const report::Report* current);

  size_t maxEntries_;
  size_t maxRows_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  size_t rows_ = 0;
};

}  // namespace km::server

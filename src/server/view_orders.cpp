#include "server/view_orders.hpp"

namespace km::server {

void ViewOrders::dropOthers(const report::Report* current) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->identity != current || it->report.expired()) {
      rows_ -= it->order->size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

ViewOrders::Order ViewOrders::find(const std::shared_ptr<const report::Report>& rep, const std::string& view,
                                   const std::string& key) {
  std::lock_guard lock(mu_);
  dropOthers(rep.get());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->view == view && it->key == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().order;
    }
  }
  return nullptr;
}

void ViewOrders::keep(const std::shared_ptr<const report::Report>& rep, const std::string& view,
                      const std::string& key, Order order) {
  if (!order || order->size() > maxRows_) return;
  std::lock_guard lock(mu_);
  dropOthers(rep.get());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->view == view && it->key == key) {
      rows_ -= it->order->size();
      entries_.erase(it);
      break;
    }
  }
  rows_ += order->size();
  entries_.push_front({rep, rep.get(), view, key, std::move(order)});
  while (entries_.size() > maxEntries_ || rows_ > maxRows_) {
    rows_ -= entries_.back().order->size();
    entries_.pop_back();
  }
}

size_t ViewOrders::entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ViewOrders::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

}  // namespace km::server

#pragma once
// A live vSphere connection as an edition sees it.
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/records.hpp"

namespace km::edition {

using InventoryPtr = std::shared_ptr<const inventory::Inventory>;

// Runs the background datastore file listing on a scan's result and gives the
// completed inventory.
using FinishScan =
    std::function<base::Result<InventoryPtr>(const base::Context& ctx, const InventoryPtr& inv)>;

struct ScanResult {
  InventoryPtr inventory;
  FinishScan finish;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual base::Status logout(const base::Context& ctx) = 0;
  // Collects the inventory; the file listing is left to `finish`.
  virtual base::Result<ScanResult> scan(const base::Context& ctx) = 0;
  // The server's name as the user gave it.
  virtual std::string server() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace km::edition

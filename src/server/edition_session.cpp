/*
 * Adapts a vSphere session to the edition interface. openEditionSession opens the session and
 * wraps it; scan collects the inventory at once and leaves the datastore file listing to the
 * returned `finish`, which gives a new inventory and leaves the one passed in unchanged.
 */
#include "server/edition_session.hpp"

#include "vsphere/files.hpp"
#include "vsphere/session.hpp"

namespace km::server {

namespace {

class EditionSession final : public edition::Session {
 public:
  EditionSession(std::shared_ptr<vsphere::Session> s, log::Logger logger)
      : s_(std::move(s)), log_(std::move(logger)) {}

  base::Status logout(const base::Context& ctx) override { return s_->logout(ctx); }

  base::Result<edition::ScanResult> scan(const base::Context& ctx) override {
    auto col = s_->collect(ctx, log_);
    if (!col) return base::fail(col.error());
    edition::ScanResult out;
    out.inventory = std::make_shared<const inventory::Inventory>(std::move(col->inv));
    // Shared because std::function needs a copyable target; `finish` can then run after scan has
    // returned, without needing this object.
    std::shared_ptr<vsphere::FileScan> files = std::move(col->files);
    out.finish = [files](const base::Context& c,
                         const edition::InventoryPtr& inv) -> base::Result<edition::InventoryPtr> {
      if (!files) return inv;  // no datastore to list
      auto listed = files->run(c, *inv);
      // The context's own error is passed on, or errCanceled when it has none; the listing's error
      // is not.
      if (!listed) return base::fail(c.err().value_or(base::Error(base::errCanceled)));
      return std::make_shared<const inventory::Inventory>(std::move(*listed));
    };
    return out;
  }

  std::string server() const override { return s_->server(); }

 private:
  std::shared_ptr<vsphere::Session> s_;
  log::Logger log_;
};

}  // namespace

base::Result<edition::SessionPtr> openEditionSession(const base::Context& ctx,
                                                     const edition::Credentials& credentials,
                                                     const log::Logger& logger) {
  auto s = vsphere::open(ctx, credentials.server, credentials.username, credentials.password,
                         credentials.fingerprint);
  if (!s) return base::fail(s.error());
  // The session keeps its own copy of the logger.
  return std::make_shared<EditionSession>(std::move(*s), logger);
}

}  // namespace km::server

#include "server/live_scan.hpp"

#include <chrono>
#include <optional>

#include "server/respond.hpp"
#include "vsphere/files.hpp"

namespace km::server {

namespace {
// The limit of the file listing after a scan.
constexpr std::chrono::minutes kFileScanLimit{30};
}  // namespace

// ---- ScanJob ----

void ScanJob::finish() {
  {
    std::lock_guard lk(m_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ScanJob::finished() const {
  std::lock_guard lk(m_);
  return done_;
}

bool ScanJob::waitDone(const base::Context& ctx) const {
  std::unique_lock lk(m_);
  while (!done_) {
    if (ctx.done()) return false;
    // The wait is cut into 50 ms slices because a ctx that ends does not notify cv_; only finish()
    // does.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  return true;
}

// ---- LiveScan ----

SessionPtr LiveScan::session() const {
  std::lock_guard lk(mu_);
  return session_;
}

bool LiveScan::tryBusy() {
  bool idle = false;
  return busy_.compare_exchange_strong(idle, true);
}

bool LiveScan::notBusy(http::ResponseWriter& w) const {
  if (busy()) {
    writeError(w, 409, "a scan is running; wait for it to finish");
    return false;
  }
  return true;
}

void LiveScan::setJob(std::shared_ptr<ScanJob> job) {
  std::lock_guard lk(mu_);
  job_ = std::move(job);
}

std::shared_ptr<ScanJob> LiveScan::job() const {
  std::lock_guard lk(mu_);
  return job_;
}

void LiveScan::waitScan(const base::Context& ctx) const {
  if (auto j = job()) j->waitDone(ctx);
}

void LiveScan::stopFilesLocked() {
  if (stopFiles_) stopFiles_();
  stopFiles_ = nullptr;
}

void LiveScan::logoutLater(SessionPtr s) {
  if (!s) return;
  // Logging out is a courtesy: the vCenter ends an idle session itself.
  tasks_.start([s = std::move(s)] { (void)s->logout(base::Context::cleanup(std::chrono::seconds(10))); });
}

void LiveScan::load(InventoryPtr inv, SessionPtr s) {
  SessionPtr old;
  bool loaded = reports_.load(std::move(inv), [&] {
    std::lock_guard lk(mu_);
    // Only a load that brings a session is refused while closing; one without a session still goes
    // in.
    if (closing_ && s) return false;
    old = std::exchange(session_, s);
    stopFilesLocked();
    return true;
  });
  if (!loaded) {
    // Logging out is a courtesy: the vCenter ends an idle session itself.
    (void)s->logout(base::Context::cleanup(std::chrono::seconds(10)));
    return;
  }
  // A new load over the same connection must not log out the session it has just kept.
  if (old && old != s) logoutLater(std::move(old));
}

bool LiveScan::dropSession(const SessionPtr& s) {
  bool dropped = reports_.stopPending([&] {
    std::lock_guard lk(mu_);
    // A caller that holds an older session must not end the one that replaced it.
    if (!s || session_ != s) return false;
    session_.reset();
    stopFilesLocked();
    return true;
  });
  if (dropped) logoutLater(s);
  return dropped;
}

void LiveScan::close(const base::Context& ctx) {
  SessionPtr s;
  reports_.stopPending([&] {
    std::lock_guard lk(mu_);
    s = std::move(session_);
    session_.reset();
    stopFilesLocked();
    return true;
  });
  if (s) {
    if (auto st = s->logout(ctx); !st) log_.warn("vSphere logout failed", {{"err", st.error().message()}});
  }
}

void LiveScan::markClosing() {
  std::lock_guard lk(mu_);
  closing_ = true;
}

void LiveScan::finishFileScan(const base::Context& ctx, const vsphere::FileScan& files,
                              const InventoryPtr& inventory) {
  auto out = files.run(ctx, *inventory);
  if (!out) return;
  auto next = std::make_shared<const inventory::Inventory>(std::move(*out));
  // A scan, import or stop that came in meanwhile wins.
  reports_.swapIfCurrent(
      inventory, std::move(next),
      [&] {
        // Only a cancel discards the listing. If ctx ended for another reason, such as its time
        // limit, whatever run() returned may still be swapped in.
        auto e = ctx.err();
        return !(e && base::is(*e, base::errCanceled));
      },
      [&] {
        std::lock_guard lk(mu_);
        stopFiles_ = nullptr;
      });
}

void LiveScan::startFileScan(std::shared_ptr<vsphere::FileScan> files, InventoryPtr inventory) {
  base::Context ctx = life_.withTimeout(kFileScanLimit);
  bool started = reports_.startPending(inventory, files->views(), [&] {
    std::lock_guard lk(mu_);
    if (closing_) return false;
    // The function holds its own copy of ctx, so it can cancel the listing after startFileScan()
    // has returned.
    stopFiles_ = [ctx] { ctx.cancel(); };
    return true;
  });
  if (!started) {
    ctx.cancel();
    return;
  }
  tasks_.start([this, ctx, files = std::move(files), inventory = std::move(inventory)] {
    std::optional<std::string> fault;
    try {
      finishFileScan(ctx, *files, inventory);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    if (fault) {
      // The listing is lost, not the program: the inventory stays as collected.
      log_.error("datastore file listing failed", {{"panic", *fault}});
      // Ends the pending state of this inventory's listing, which would otherwise stay open after
      // an exception.
      reports_.stopPendingOf(inventory, [&] {
        std::lock_guard lk(mu_);
        stopFiles_ = nullptr;
      });
    }
    ctx.cancel();
  });
}

}  // namespace km::server

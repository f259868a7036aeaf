#pragma once
// The one vSphere session that may be open, the latest scan job, whether a
// scan runs (the busy flag), and the background datastore file listing that
// follows a scan: it is swapped into the report state while the inventory it
// belongs to is still current.
//
// Lock: `mu_` guards the session, the job, the listing's stop function and
// the closing flag, and is held only to copy or swap them. It is taken after
// the report state's lock (ReportState runs this class's swaps under its own
// lock), never before it; the busy flag is atomic.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "server/http.hpp"
#include "server/report_state.hpp"
#include "server/task_runner.hpp"
#include "vsphere/progress.hpp"

namespace km::vsphere {
class FileScan;
}

namespace km::server {

// What the server needs of a live vSphere connection.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual base::Status logout(const base::Context& ctx) = 0;
  virtual std::string serverName() const = 0;
  virtual std::string userName() const = 0;
};

using SessionPtr = std::shared_ptr<LiveSession>;

// One scan job. It has finished exactly when finish() was called; ok,
// status, header and body are written before that and read only after it.
struct ScanJob {
  std::string id;
  std::string server;
  // The signed-in user who started it ("" in link mode).
  std::string user;
  std::function<void()> cancel;
  // Written by the collection as it goes; read while the job runs.
  vsphere::ScanProgress progress;
  bool ok = false;
  int status = 200;
  http::Fields header;
  std::string body;

  void finish();
  bool finished() const;
  // Waits until the job has finished or ctx ends; true when it finished.
  bool waitDone(const base::Context& ctx) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

class LiveScan {
 public:
  // `life` ends the file listings when the server closes.
  LiveScan(ReportState& reports, TaskRunner& tasks, const log::Logger& log, base::Context life)
      : reports_(reports), tasks_(tasks), log_(log), life_(std::move(life)) {}

  SessionPtr session() const;

  // The busy flag: one scan (or an extension's long job) at a time.
  bool tryBusy();
  void endBusy() { busy_.store(false); }
  bool busy() const { return busy_.load(); }
  // False after answering 409 when a scan job runs.
  bool notBusy(http::ResponseWriter& w) const;

  void setJob(std::shared_ptr<ScanJob> job);
  std::shared_ptr<ScanJob> job() const;
  // Waits until the latest scan job has finished, or ctx ends.
  void waitScan(const base::Context& ctx) const;

  // Makes an inventory current with its session (absent for imports and the
  // demo); the session it replaces is logged out in the background. Once the
  // server is closing, a new session is logged out instead.
  void load(InventoryPtr inv, SessionPtr session);
  // Drops `s` if it is still the live connection: clears it, stops the file
  // listing and logs it out in the background. The report stays loaded.
  bool dropSession(const SessionPtr& s);
  // Takes the session out, stops the file listing and logs the session out.
  // The report stays loaded.
  void close(const base::Context& ctx);
  // From now on no session is kept and no listing starts.
  void markClosing();

  // Lists the datastore files of `inventory` in the background while it is
  // current, then swaps the result in.
  void startFileScan(std::shared_ptr<vsphere::FileScan> files, InventoryPtr inventory);
  // Logs a session out on a task of its own (10-second limit).
  void logoutLater(SessionPtr s);

 private:
  void stopFilesLocked();
  void finishFileScan(const base::Context& ctx, const vsphere::FileScan& files,
                      const InventoryPtr& inventory);

  ReportState& reports_;
  TaskRunner& tasks_;
  const log::Logger& log_;
  base::Context life_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mu_;
  std::shared_ptr<ScanJob> job_;
  SessionPtr session_;
  std::function<void()> stopFiles_;
  bool closing_ = false;
};

}  // namespace km::server

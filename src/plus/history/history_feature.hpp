#pragma once
// Scan history in the Plus program: every scan it loads is kept (a live scan
// once its file listing has finished, an opened scan file, the demo only
// when asked), and the routes under /api/plus/history list, open, export
// and delete kept scans for the client's history page.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/flags.hpp"
#include "edition/extension.hpp"
#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"
#include "plus/history/keeper.hpp"

namespace km::plus::history {

// True while a live scan's datastore file listing has not finished yet: its
// files are marked as still being listed.
bool listingPending(const inventory::Inventory& inv);

// The path value "{id}" as a positive number, or none.
std::optional<int64_t> pathId(edition::Request& r);

class HistoryFeature : public Feature {
 public:
  // `path` empty: the default history.db.
  // What users keep, open and delete is recorded in `activity` (may be null).
  explicit HistoryFeature(std::string path = {}, activity::ActivityLog* activity = nullptr)
      : path_(std::move(path)), activity_(activity) {}

  std::string_view name() const override { return "history"; }
  void flags(base::FlagSet& flags) override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"history.js"}; }
  // {"on", "generation", "lastAdded"} for the client to notice new scans.
  edition::JsonValue state() override;
  void augment(report::Report& report, const inventory::Inventory& inventory) override;
  void reset() override;
  // Stores what is still waiting.
  void close(const base::Context& ctx) override;

  // Keeps a scan that the scan command took, on the caller's task, in the
  // history the program keeps when there is one (a command starts none). It
  // drops no scan: the program's -keep and -keep-days apply when it next opens
  // the history. A failure is a warning; the command's result stands.
  void keepCommandScan(const report::Index& ix, const log::Logger& log);

  // The keeper, once the routes are set up (tests).
  Keeper* keeper() { return keeper_.get(); }
  const Retention& retention() const { return retention_; }

  // The kept scan that the request's path value "{id}" names, read back; or
  // none, the answer (404, 503 or 500) then written. For other features'
  // routes, once the routes are set up.
  std::optional<inventory::Inventory> keptScanOrAnswer(edition::ResponseWriter& w, edition::Request& r);

 private:
  void list(edition::ResponseWriter& w);
  void open(edition::ResponseWriter& w, edition::Request& r);
  void file(edition::ResponseWriter& w, edition::Request& r);
  void remove(edition::ResponseWriter& w, edition::Request& r);
  void keepCurrent(edition::ResponseWriter& w, edition::Request& r);
  // The store, or an answer saying history is off (then null).
  std::shared_ptr<Store> storeOrAnswer(edition::ResponseWriter& w);
  std::optional<int64_t> scanId(edition::ResponseWriter& w, edition::Request& r);

  std::string path_;
  activity::ActivityLog* activity_;
  Retention retention_;
  edition::Host* host_ = nullptr;
  std::unique_ptr<Keeper> keeper_;
  std::mutex mu_;
  std::shared_ptr<const report::Index> current_;  // the report shown, for "keep this one"
};

}  // namespace km::plus::history

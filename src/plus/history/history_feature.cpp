#include "plus/history/history_feature.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "export/file_name.hpp"
#include "plus/history/listing.hpp"
#include "vsphere/files.hpp"

namespace km::plus::history {

namespace {

// from_chars stops at the first character that is not part of the number, so the end check is what
// rejects "12x". "0", "+5", an empty value and a number too large for int64_t fail as well, and
// target changes only on success.
base::Status positive(std::string_view v, int64_t& target) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1)
    return base::fail("must be a whole number of 1 or more");
  target = n;
  return {};
}

}  // namespace

bool listingPending(const inventory::Inventory& inv) {
  // Read from the note alone: a source split out of a combined scan has its
  // file list marked present as soon as any source listed its files. A live
  // scan without datastores to list has no listing to wait for.
  if (inv.Source.Kind != inventory::kSourceLive) return false;
  if (std::find(inv.NotCollected.begin(), inv.NotCollected.end(), "files") == inv.NotCollected.end())
    return false;
  auto reason = inv.NotCollectedReasons.find("files");
  return reason != inv.NotCollectedReasons.end() && reason->second == vsphere::kFilesStillListed;
}

void HistoryFeature::flags(base::FlagSet& flags) {
  flags.funcFlag("keep", fmt::format("keep at most `N` scans in the history (default {})", kDefaultKeep),
                 [this](std::string_view v) { return positive(v, retention_.keep); });
  flags.funcFlag("keep-days",
                 fmt::format("keep scans in the history for `D` days (default {})", kDefaultKeepDays),
                 [this](std::string_view v) { return positive(v, retention_.keepDays); });
}

namespace {

base::Result<KeepResult> keepIn(const std::string& path, const report::Index& ix) {
  Retention everything{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
  auto store = Store::open(path, everything);
  if (!store) return base::fail(store.error());
  auto packed = packUnlessKept(**store, ix.inventory());
  if (!packed) return base::fail(packed.error());
  if (!packed->scan) return KeepResult{KeepOutcome::AlreadyKept, packed->keptAs};
  return (*store)->keep(describeScan(ix, packed->scan->plainBytes), *packed->scan, base::Time::now());
}

}  // namespace

void HistoryFeature::keepCommandScan(const report::Index& ix, const log::Logger& log) {
  std::string path = path_;
  if (path.empty()) {
    auto def = Store::defaultPath();
    if (!def) return;
    path = *def;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  auto kept = keepIn(path, ix);
  if (!kept) {
    log.warn("the scan was not kept in the scan history", {{"err", kept.error().message()}});
    return;
  }
  log.info(
      kept->outcome == KeepOutcome::AlreadyKept ? "already in the scan history" : "kept in the scan history",
      {{"file", path}, {"id", kept->id}});
}

void HistoryFeature::routes(edition::Router& router, edition::Host& host) {
  host_ = &host;
  std::string path = path_;
  if (path.empty()) {
    auto def = Store::defaultPath();
    path = def ? *def : std::string();
    if (!def) host.log().warn("scan history is off: scans are not kept", {{"err", def.error().message()}});
  }
  if (!path.empty()) keeper_ = std::make_unique<Keeper>(path, retention_, host.log());

  router.schema("HistoryFigures",
                R"json({"type":"object","required":["vms","poweredOn","hosts","vcpus","memoryMb",
      "storageCapacityBytes","storageProvisionedBytes","storageUsedBytes","snapshots","findingsCritical",
      "findingsWarning","findingsInfo"],"additionalProperties":{"type":"integer"}})json");
  router.schema("KeptScan",
                R"json({"type":"object","required":["id","kind","server","collectedAt","keptAt","takenAt",
      "fileBytes","figures","sources"],"properties":{"id":{"type":"integer","minimum":1},"kind":{"type":"string"},
      "server":{"type":"string"},"collectedAt":{"type":["string","null"],"format":"date-time"},
      "keptAt":{"type":["string","null"],"format":"date-time"},"takenAt":{"type":"string","format":"date-time"},
      "fileBytes":{"type":"integer","minimum":0},"figures":{"$ref":"#/components/schemas/HistoryFigures"},
      "sources":{"type":"array","items":{"type":"object","required":["key","server","kind","collectedAt","figures"],
        "properties":{"key":{"type":"string"},"server":{"type":"string"},"kind":{"type":"string"},
        "collectedAt":{"type":["string","null"],"format":"date-time"},
        "figures":{"$ref":"#/components/schemas/HistoryFigures"}}}}}})json");
  const edition::Answer off = edition::errorAnswer(503, "the history is off (the reason follows)");
  const edition::Answer noSuch = edition::errorAnswer(404, "No such scan in the history.");
  const edition::Parameter id{"id", "the kept scan's id",
                              R"json({"type":"string","pattern":"^[0-9]+$"})json"};
  router.handle("GET /api/plus/history",
                {.summary = "The kept scans, newest first, with their figures",
                 .answers = {{200, "the history",
                              R"json({"type":"object","required":["on","off","file","keep","keepDays",
                              "generation","waiting","scans"],"properties":{"on":{"type":"boolean"},
                              "off":{"type":"string","description":"why the history is off, when it is"},
                              "file":{"type":"string"},"keep":{"type":"integer"},"keepDays":{"type":"integer"},
                              "generation":{"type":"integer"},"waiting":{"type":"integer"},
                              "scans":{"type":"array","items":{"$ref":"#/components/schemas/KeptScan"}}}})json"}}},
                [this](edition::ResponseWriter& w, edition::Request&) { list(w); });
  router.handle(
      "POST /api/plus/history/keep",
      {.summary = "Keeps the scan on screen in the history (the demo only this way)",
       .answers = {{204, "it is being kept"}, edition::errorAnswer(409, "No scan is loaded."), off}},
      [this](edition::ResponseWriter& w, edition::Request& r) { keepCurrent(w, r); });
  router.handle("POST /api/plus/history/{id}/open",
                {.summary = "Opens a kept scan as the report",
                 .params = {id},
                 .answers = {{200, "the state with the kept scan loaded", edition::schemaRef("State")},
                             noSuch,
                             edition::errorAnswer(409, "a scan is running; wait for it to finish"),
                             edition::errorAnswer(500, "the kept scan cannot be read"),
                             off}},
                [this](edition::ResponseWriter& w, edition::Request& r) { open(w, r); });
  router.handle("GET /api/plus/history/{id}/file",
                {.summary = "A kept scan's scan file",
                 .params = {id},
                 .answers = {{200, "the scan file (as a download)", edition::schemaRef("ScanFile")},
                             noSuch,
                             edition::errorAnswer(500, "the kept scan cannot be read"),
                             off}},
                [this](edition::ResponseWriter& w, edition::Request& r) { file(w, r); });
  router.handle("DELETE /api/plus/history/{id}",
                {.summary = "Deletes a kept scan",
                 .params = {id},
                 .answers = {{204, "deleted"},
                             noSuch,
                             edition::errorAnswer(500, "the history could not be changed"),
                             off}},
                [this](edition::ResponseWriter& w, edition::Request& r) { remove(w, r); });
}

void HistoryFeature::augment(report::Report& report, const inventory::Inventory&) {
  if (!report.index) return;
  {
    std::lock_guard lock(mu_);
    current_ = report.index;
  }
  // The keeper decides, source by source, what is new and complete.
  // Kept for whoever showed it: the last to change the shared report.
  if (keeper_)
    keeper_->submit(report.index, false, activity_ ? activity_->lastReportAccount() : std::string());
}

void HistoryFeature::reset() {
  std::lock_guard lock(mu_);
  current_.reset();
}

edition::JsonValue HistoryFeature::state() {
  // The values are read here and captured by copy, so the writer does not touch the keeper when it
  // runs later.
  bool on = keeper_ && keeper_->store() != nullptr;
  int64_t generation = keeper_ ? keeper_->generation() : 0;
  int64_t lastAdded = keeper_ ? keeper_->lastAdded() : 0;
  return [=](base::JsonWriter& w) {
    w.beginObject();
    w.member("on", on);
    w.member("generation", generation);
    w.member("lastAdded", lastAdded);
    w.endObject();
  };
}

void HistoryFeature::close(const base::Context&) {
  // Only waits for the queue to empty; the keeper's thread goes on until its destructor stops it.
  if (keeper_) keeper_->drain();
}

// The shared pointer keeps the store alive for the caller even if turnOff drops the keeper's own
// one meanwhile. On null the answer is already written, so the caller must return without writing
// another.
std::shared_ptr<Store> HistoryFeature::storeOrAnswer(edition::ResponseWriter& w) {
  auto store = keeper_ ? keeper_->store() : nullptr;
  if (!store)
    host_->writeError(w, 503,
                      "History is off: " + (keeper_ ? keeper_->offReason() : std::string("no data folder")));
  return store;
}

// "12" gives 12, while "12a", "0", "-3" and an empty value give none, which scanId answers with
// the same 404 as an unknown scan.
std::optional<int64_t> pathId(edition::Request& r) {
  std::string_view v = r.pathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || end != v.data() + v.size() || id < 1) return std::nullopt;
  return id;
}

std::optional<int64_t> HistoryFeature::scanId(edition::ResponseWriter& w, edition::Request& r) {
  auto id = pathId(r);
  if (!id) host_->writeError(w, 404, "No such scan in the history.");
  return id;
}

// Answers 200 even when history is off, with the reason in the listing, where the other routes
// answer 503.
void HistoryFeature::list(edition::ResponseWriter& w) {
  Listing l;
  l.retention = retention_;
  if (keeper_) {
    l.file = keeper_->path();
    l.off = keeper_->offReason();
    l.generation = keeper_->generation();
    l.waiting = keeper_->waiting();
    if (auto store = keeper_->store()) {
      auto scans = store->list();
      if (scans) {
        l.on = true;
        l.scans = std::move(*scans);
      } else {
        // A failed listing turns history off for the whole program. The reason is read back from
        // the keeper because the first failure's message is the one it retains.
        keeper_->turnOff(scans.error());
        l.off = keeper_->offReason();
      }
    }
  } else {
    l.off = "there is no data folder for it";
  }
  host_->writeJSON(w, 200, [&](base::JsonWriter& j) { writeJSON(j, l); });
}

void HistoryFeature::keepCurrent(edition::ResponseWriter& w, edition::Request& r) {
  if (!storeOrAnswer(w)) return;
  std::shared_ptr<const report::Index> ix;
  {
    std::lock_guard lock(mu_);
    ix = current_;
  }
  if (!ix) return host_->writeError(w, 409, "No scan is loaded.");
  if (activity_) activity_->record(r.user(), activity::action::kKeepScan, ix->inventory().Source.Server);
  keeper_->submit(std::move(ix), true, r.user());
  w.writeHeader(204);
}

std::optional<inventory::Inventory> HistoryFeature::keptScanOrAnswer(edition::ResponseWriter& w,
                                                                     edition::Request& r) {
  auto id = scanId(w, r);
  if (!id) return std::nullopt;
  auto store = storeOrAnswer(w);
  if (!store) return std::nullopt;
  // The result has two layers: a failed read gives 500, while a successful read without a scan
  // gives 404.
  auto gz = store->file(*id);
  if (!gz) {
    host_->writeError(w, 500, gz.error().message());
    return std::nullopt;
  }
  if (!*gz) {
    host_->writeError(w, 404, "No such scan in the history.");
    return std::nullopt;
  }
  auto inv = unpackScan(base::Context::background(), **gz);
  if (!inv) {
    host_->writeError(w, 500, "The kept scan cannot be read: " + inv.error().message());
    return std::nullopt;
  }
  return std::move(*inv);
}

void HistoryFeature::open(edition::ResponseWriter& w, edition::Request& r) {
  if (!host_->notBusy(w)) return;
  auto inv = keptScanOrAnswer(w, r);
  if (!inv) return;
  inv->MarkImported();
  if (activity_) activity_->record(r.user(), activity::action::kOpenScan, inv->Source.Server);
  if (auto st = host_->load(std::make_shared<const inventory::Inventory>(std::move(*inv))); !st)
    return host_->writeError(w, 500, st.error().message());
  host_->writeState(w, r);
}

void HistoryFeature::file(edition::ResponseWriter& w, edition::Request& r) {
  auto id = scanId(w, r);
  if (!id) return;
  auto store = storeOrAnswer(w);
  if (!store) return;
  auto info = store->find(*id);
  if (!info) return host_->writeError(w, 500, info.error().message());
  auto gz = store->file(*id);
  if (!gz) return host_->writeError(w, 500, gz.error().message());
  // The row and the file are read by two separate calls, so a removal in between can leave either
  // one empty; both are checked.
  if (!*info || !*gz) return host_->writeError(w, 404, "No such scan in the history.");
  auto json = inflateScan(**gz);
  if (!json) return host_->writeError(w, 500, "The kept scan cannot be read: " + json.error().message());
  // Named as the scan's own export is: by its server and collection time.
  inventory::Inventory named;
  named.Source.Server = (*info)->server;
  named.Source.CollectedAt = (*info)->collectedAt;
  // Headers are set only after every step that can fail, as an error could no longer be answered
  // once the 200 is sent.
  w.header().set(boost::beast::http::field::content_type, "application/json");
  w.header().set(boost::beast::http::field::content_disposition,
                 "attachment; filename=\"" + exporter::fileName(named, "scan", "json") + "\"");
  w.writeHeader(200);
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.write(*json);
}

void HistoryFeature::remove(edition::ResponseWriter& w, edition::Request& r) {
  auto id = scanId(w, r);
  if (!id) return;
  auto store = storeOrAnswer(w);
  if (!store) return;
  auto info = store->find(*id);
  auto removed = store->remove(*id);
  if (!removed) return host_->writeError(w, 500, removed.error().message());
  if (!*removed) return host_->writeError(w, 404, "No such scan in the history.");
  if (activity_)
    activity_->record(r.user(), activity::action::kDeleteScan,
                      info && *info ? (*info)->server : std::string());
  keeper_->touch();
  w.writeHeader(204);
}

}  // namespace km::plus::history

#include "plus/compare/compare_feature.hpp"

#include "base/utf8.hpp"
#include "plus/compare/diff_command.hpp"
#include "report/format.hpp"

namespace km::plus::compare {

namespace {

constexpr std::string_view kNothingLoaded = "no scan loaded";
// The file name the client sends along, shown back as the comparison's label.
constexpr size_t kMaxLabelBytes = 200;

void writeState(edition::Host& host, edition::ResponseWriter& w, const ActiveComparison& active) {
  host.writeJSON(w, 200, [&](base::JsonWriter& j) { active.writeState(j); });
}

}  // namespace

std::vector<edition::Command> CompareFeature::commands() { return {diffCommand()}; }

void CompareFeature::start(edition::Host& host, edition::ResponseWriter& w, inventory::Inventory scan,
                           std::string label, const std::string& by) {
  host.log().info("comparison started", {{"with", label}});
  if (activity_) activity_->record(by, activity::action::kStartComparison, label);
  active_.start(
      std::make_shared<const Baseline>(std::make_shared<const inventory::Inventory>(std::move(scan))),
      std::move(label));
  if (!host.rebuild()) {
    // The scan was closed meanwhile.
    active_.end();
    host.writeError(w, 409, kNothingLoaded);
    return;
  }
  writeState(host, w, active_);
}

void CompareFeature::routes(edition::Router& router, edition::Host& host) {
  router.schema("Comparison", R"json({"type":"object","required":["active"],"properties":{
      "active":{"type":"boolean","description":"the report shows what changed since an earlier scan"},
      "label":{"type":"string"},"since":{"type":"string","description":"the earlier scan's time, as shown"},
      "server":{"type":"string"},"added":{"type":"integer"},"removed":{"type":"integer"},
      "changed":{"type":"integer"},"newFindings":{"type":"integer"},"resolvedFindings":{"type":"integer"}}})json");
  const edition::Answer compared{200, "the comparison now shown", edition::schemaRef("Comparison")};
  const edition::Answer nothing = edition::errorAnswer(409, "no scan is loaded to compare");
  router.handle("GET /api/plus/compare",
                {.summary = "Whether the report is compared with an earlier scan, and what changed",
                 .answers = {{200, "the comparison", edition::schemaRef("Comparison")}}},
                [&](auto& w, auto&) { writeState(host, w, active_); });

  // The body is a scan file, read as an import reads it.
  router.handle(
      "POST /api/plus/compare/file",
      {.summary = "Compares the report with a scan file sent as the body",
       .params = {{"name", "how the earlier scan is called on screen (default: its server)",
                   R"json({"type":"string"})json", true, false}},
       .body = {{"the earlier scan file", edition::schemaRef("ScanFile"), "application/json", true}},
       .answers = {compared, edition::errorAnswer(400, "not a scan file this program reads"), nothing,
                   edition::errorAnswer(413, "the file is larger than the program reads"),
                   edition::errorAnswer(503,
                                        "two other scan files are being opened; try again (Retry-After)")}},
      [&](auto& w, auto& r) {
        if (!host.inventory()) {
          host.writeError(w, 409, kNothingLoaded);
          return;
        }
        auto scan = host.decodeScan(w, r);
        if (!scan) return;
        std::string label(base::utf8::truncateBytes(base::utf8::sanitize(r.query("name")), kMaxLabelBytes));
        if (label.empty()) label = scan->Source.Server.empty() ? "a saved scan" : scan->Source.Server;
        start(host, w, std::move(*scan), std::move(label), r.user());
      });

  router.handle(
      "POST /api/plus/compare/kept/{id}",
      {.summary = "Compares the report with a scan kept in the history",
       .params = {{"id", "the kept scan's id", R"json({"type":"string","pattern":"^[0-9]+$"})json"}},
       .answers = {compared, edition::errorAnswer(404, "No such scan in the history."), nothing,
                   edition::errorAnswer(500, "the kept scan cannot be read"),
                   edition::errorAnswer(503, "the history is off")}},
      [&](auto& w, auto& r) {
        if (!kept_) {
          host.writeError(w, 503, "History is off: there is no history in this program.");
          return;
        }
        if (!host.inventory()) {
          host.writeError(w, 409, kNothingLoaded);
          return;
        }
        auto scan = kept_->keptScanOrAnswer(w, r);
        if (!scan) return;
        std::string label = "the kept scan of " +
                            (scan->Source.Server.empty() ? std::string(report::kDash) : scan->Source.Server);
        start(host, w, std::move(*scan), std::move(label), r.user());
      });

  router.handle("DELETE /api/plus/compare",
                {.summary = "Ends the comparison",
                 .answers = {{200, "no comparison now", edition::schemaRef("Comparison")}}},
                [&](auto& w, auto& r) {
                  if (active_.end()) {
                    if (activity_) activity_->record(r.user(), activity::action::kEndComparison);
                    host.rebuild();
                  }
                  writeState(host, w, active_);
                });
}

edition::JsonValue CompareFeature::state() {
  return [this](base::JsonWriter& j) { active_.writeState(j); };
}

void CompareFeature::augment(report::Report& report, const inventory::Inventory& inventory) {
  active_.augment(report, inventory);
}

// Unlike the DELETE route, this leaves the report alone and only drops the comparison.
void CompareFeature::reset() { active_.end(); }

}  // namespace km::plus::compare

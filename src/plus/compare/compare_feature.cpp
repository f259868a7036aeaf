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
  router.handle("GET /api/plus/compare", [&](auto& w, auto&) { writeState(host, w, active_); });

  // The body is a scan file, read as an import reads it.
  router.handle("POST /api/plus/compare/file", [&](auto& w, auto& r) {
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

  router.handle("POST /api/plus/compare/kept/{id}", [&](auto& w, auto& r) {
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

  router.handle("DELETE /api/plus/compare", [&](auto& w, auto& r) {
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

void CompareFeature::reset() { active_.end(); }

}  // namespace km::plus::compare

#pragma once
// The print report as a feature of the edition: the `report` command, the
// download GET /api/plus/report/pdf (?paper=letter for Letter) and the
// client module that offers it as "Report…" in the Export menu; and the
// report of a kept scan, GET /api/plus/history/{id}/pdf, read in a tab of
// its own while the shared report stays as it is.
#include <functional>
#include <optional>

#include "base/time.hpp"
#include "plus/commands/exported.hpp"
#include "plus/feature.hpp"

namespace km::plus::pdf {

class ReportFeature final : public Feature {
 public:
  // When the earlier scan of the active comparison was taken (zero when
  // unknown); asked only for a report that carries a comparison.
  using Since = std::function<base::Time()>;
  // The kept scan the request's "{id}" names, or none with the answer written.
  using KeptScan =
      std::function<std::optional<inventory::Inventory>(edition::ResponseWriter&, edition::Request&)>;

  // `augment` adds the other features' parts to a report, as in the program;
  // without `kept` there is no report of a kept scan.
  explicit ReportFeature(commands::Augment augment, Since since = {}, KeptScan kept = {})
      : augment_(std::move(augment)), since_(std::move(since)), kept_(std::move(kept)) {}
  std::string_view name() const override { return "report"; }
  std::vector<edition::Command> commands() override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"report.js"}; }

 private:
  commands::Augment augment_;
  Since since_;
  KeptScan kept_;
};

}  // namespace km::plus::pdf

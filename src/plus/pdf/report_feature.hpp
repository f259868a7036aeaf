#pragma once
// The print report as a feature of the edition: the `report` command, the
// download GET /api/plus/report/pdf (?paper=letter for Letter) and the
// client module that offers it as "Report…" in the Export menu.
#include <functional>

#include "base/time.hpp"
#include "plus/commands/exported.hpp"
#include "plus/feature.hpp"

namespace km::plus::pdf {

class ReportFeature final : public Feature {
 public:
  // When the earlier scan of the active comparison was taken (zero when
  // unknown); asked only for a report that carries a comparison.
  using Since = std::function<base::Time()>;

  // `augment` adds the other features' parts to a report, as in the program.
  explicit ReportFeature(commands::Augment augment, Since since = {})
      : augment_(std::move(augment)), since_(std::move(since)) {}
  std::string_view name() const override { return "report"; }
  std::vector<edition::Command> commands() override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"report.js"}; }

 private:
  commands::Augment augment_;
  Since since_;
};

}  // namespace km::plus::pdf

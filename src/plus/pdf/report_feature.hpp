#pragma once
// The print report as a feature of the edition: the `report` command, the
// download GET /api/plus/report/pdf (?paper=letter for Letter) and the
// client module that offers it as "Report…" in the Export menu.
#include "plus/commands/exported.hpp"
#include "plus/feature.hpp"

namespace km::plus::pdf {

class ReportFeature final : public Feature {
 public:
  // `augment` adds the other features' parts to a report, as in the program.
  explicit ReportFeature(commands::Augment augment) : augment_(std::move(augment)) {}
  std::string_view name() const override { return "report"; }
  std::vector<edition::Command> commands() override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"report.js"}; }

 private:
  commands::Augment augment_;
};

}  // namespace km::plus::pdf

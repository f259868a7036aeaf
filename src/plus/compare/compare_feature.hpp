#pragma once
// Comparing the loaded scan with an earlier one, as a feature of the Plus
// edition: the diff command, the routes under /api/plus/compare that start
// and end a comparison, and the views it adds to every report while active.
#include "plus/compare/active.hpp"
#include "plus/feature.hpp"

namespace km::plus::compare {

class CompareFeature final : public Feature {
 public:
  std::string_view name() const override { return "compare"; }
  std::vector<edition::Command> commands() override;
  void routes(edition::Router& router, edition::Host& host) override;
  std::vector<std::string> scripts() override { return {"compare.js"}; }
  edition::JsonValue state() override;
  void augment(report::Report& report, const inventory::Inventory& inventory) override;
  void reset() override;

 private:
  ActiveComparison active_;
};

}  // namespace km::plus::compare

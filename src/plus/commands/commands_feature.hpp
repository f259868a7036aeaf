#pragma once
// The unattended commands: scan and export.
#include "plus/commands/exported.hpp"
#include "plus/feature.hpp"

namespace km::plus::commands {

class CommandsFeature final : public Feature {
 public:
  // `augment` adds the other features' parts to a report, as in the program.
  explicit CommandsFeature(Augment augment) : augment_(std::move(augment)) {}
  std::string_view name() const override { return "commands"; }
  std::vector<edition::Command> commands() override;

 private:
  Augment augment_;
};

}  // namespace km::plus::commands

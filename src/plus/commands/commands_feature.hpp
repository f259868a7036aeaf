#pragma once
// The unattended commands: scan and export.
#include "plus/commands/exported.hpp"
#include "plus/commands/scan_command.hpp"
#include "plus/feature.hpp"

namespace km::plus::commands {

class CommandsFeature final : public Feature {
 public:
  // `augment` adds the other features' parts to a report, as in the program;
  // `keep` keeps what scan collected in the scan history.
  explicit CommandsFeature(Augment augment, KeepScan keep = {})
      : augment_(std::move(augment)), keep_(std::move(keep)) {}
  std::string_view name() const override { return "commands"; }
  std::vector<edition::Command> commands() override;

 private:
  Augment augment_;
  KeepScan keep_;
};

}  // namespace km::plus::commands

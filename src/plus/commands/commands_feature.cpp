#include "plus/commands/commands_feature.hpp"

#include <cstdio>

#include "plus/commands/export_command.hpp"
#include "plus/commands/scan_command.hpp"
#include "stores/open.hpp"

namespace km::plus::commands {

std::vector<edition::Command> CommandsFeature::commands() {
  Augment augment = augment_;
  KeepScan keep = keep_;
  edition::Command scan{
      "scan", kScanSummary,
      [augment, keep](const base::Context& ctx, edition::Tools& tools, const std::vector<std::string>& args,
                      std::FILE* out, std::FILE* err) {
        // The pins the browser uses, so a certificate trusted once is trusted in both.
        ScanInput input{stdin, stores::openPins(false, tools.log), keep};
        return runScan(ctx, tools, args, input, augment, out, err);
      }};
  edition::Command exp{"export", kExportSummary,
                       [augment](const base::Context& ctx, edition::Tools& tools,
                                 const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
                         return runExport(ctx, args, augment, tools.log, out, err);
                       }};
  return {std::move(scan), std::move(exp)};
}

}  // namespace km::plus::commands

#include "plus/commands/export_command.hpp"

#include <fmt/format.h>

#include "plus/commands/command_line.hpp"

namespace km::plus::commands {

int runExport(const base::Context& ctx, const std::vector<std::string>& args, const Augment& augment,
              const log::Logger& log, std::FILE* out, std::FILE* err) {
  std::string output;
  CommandLine cl("export", "IN... -o OUT",
                 "Reads saved scan files (JSON, or JSON compressed with gzip) and writes OUT, chosen by its\n"
                 "name: *.json the scan file, *.json.gz the same compressed, *.xlsx the workbook of the\n"
                 "whole report, an existing folder one CSV file per view (vms.csv, ...). Several scan\n"
                 "files give one report in which each vCenter keeps its own rows.");
  cl.text("o", "the output file or folder", &output);
  if (auto o = cl.parse(args, out, err); o != CommandLine::Outcome::kRun) return CommandLine::exitCode(o);
  const auto& inputs = cl.positional();
  if (inputs.empty()) return cl.usageError(err, "name at least one scan file to export");
  if (output.empty()) return cl.usageError(err, "-o is required: where to write");
  auto form = outputForm(output);
  if (!form) return cl.usageError(err, form.error().message());
  if (auto st = checkOutput(output, *form); !st) return failed(err, st.error().message());

  std::vector<std::shared_ptr<const inventory::Inventory>> inventories;
  for (const auto& in : inputs) {
    auto inv = readScanFile(ctx, in);
    if (!inv) return failed(err, inv.error().message());
    inv->MarkImported();
    log.info("read scan file", {{"file", in}, {"vms", inv->VMs.size()}, {"hosts", inv->Hosts.size()}});
    inventories.push_back(std::make_shared<const inventory::Inventory>(std::move(*inv)));
  }
  auto what = exportedOf(std::move(inventories), base::Time::now(), augment);
  if (!what) return failed(err, what.error().message());
  if (auto st = writeOutput(ctx, output, *form, *what, log); !st) return failed(err, st.error().message());
  log.info("written", {{"output", output}});
  return kExitOk;
}

}  // namespace km::plus::commands

#include "plus/pdf/report_command.hpp"

#include "base/text.hpp"
#include "plus/commands/command_line.hpp"
#include "plus/commands/output_file.hpp"
#include "plus/pdf/report_pdf.hpp"

namespace km::plus::pdf {

int runReport(const base::Context& ctx, const std::vector<std::string>& args,
              const commands::Augment& augment, const log::Logger& log, std::FILE* out, std::FILE* err) {
  using commands::CommandLine;
  std::string output, paperName;
  CommandLine cl("report", "IN... -o OUT.pdf [-paper letter]",
                 "Reads saved scan files (JSON, or JSON compressed with gzip) and writes the print-ready\n"
                 "report as a PDF: summary, risks, capacity, compliance and an appendix. Several scan\n"
                 "files give one report of all their vCenters.");
  cl.text("o", "the PDF file to write", &output);
  cl.text("paper", "the paper size: a4 (the default) or letter", &paperName);
  if (auto o = cl.parse(args, out, err); o != CommandLine::Outcome::kRun) return CommandLine::exitCode(o);
  const auto& inputs = cl.positional();
  if (inputs.empty()) return cl.usageError(err, "name at least one scan file to report on");
  if (output.empty()) return cl.usageError(err, "-o is required: where to write the PDF");
  if (!base::asciiLower(output).ends_with(".pdf"))
    return cl.usageError(err, "-o " + output + ": give a name ending in .pdf");
  ReportOptions options;
  if (!paperName.empty() && !parsePaper(paperName, options.paper))
    return cl.usageError(err, "-paper is a4 or letter, not \"" + paperName + "\"");
  if (auto st = commands::checkOutputFile(output); !st) return commands::failed(err, st.error().message());

  std::vector<std::shared_ptr<const inventory::Inventory>> inventories;
  for (const auto& in : inputs) {
    auto inv = commands::readScanFile(ctx, in);
    if (!inv) return commands::failed(err, inv.error().message());
    inv->MarkImported();
    log.info("read scan file", {{"file", in}, {"vms", inv->VMs.size()}, {"hosts", inv->Hosts.size()}});
    inventories.push_back(std::make_shared<const inventory::Inventory>(std::move(*inv)));
  }
  auto what = commands::exportedOf(std::move(inventories), base::Time::now(), augment);
  if (!what) return commands::failed(err, what.error().message());
  auto pdf = reportPdf(*what->report, options);
  if (!pdf) return commands::failed(err, pdf.error().message());

  auto file = commands::OutputFile::create(output);
  if (!file) return commands::failed(err, file.error().message());
  base::Status st = file->write(*pdf);
  if (st) st = file->finish();
  if (st) st = file->commit();
  if (!st) return commands::failed(err, st.error().message());
  log.info("written", {{"output", output}});
  return commands::kExitOk;
}

}  // namespace km::plus::pdf

#include "plus/compare/diff_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "plus/commands/command_line.hpp"
#include "plus/commands/output_file.hpp"
#include "plus/commands/scan_files.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/output.hpp"

namespace km::plus::compare {

namespace {

// The vCenters (or hosts) a scan is of: its sources, or the scan's own.
std::vector<const inventory::Source*> sourcesOf(const inventory::Inventory& inv) {
  std::vector<const inventory::Source*> out;
  for (const auto& s : inv.Sources) out.push_back(&s);
  if (out.empty()) out.push_back(&inv.Source);
  return out;
}

// Whether two scans are of the same vCenters, by instance (the same vCenter
// reached under another name is the same).
bool sameEstate(const inventory::Inventory& a, const inventory::Inventory& b) {
  auto keys = [](const inventory::Inventory& inv) {
    std::vector<std::string> k;
    for (const auto* s : sourcesOf(inv)) k.push_back(base::asciiLower(s->OriginKey()));
    std::sort(k.begin(), k.end());
    return k;
  };
  return keys(a) == keys(b);
}

std::string serversOf(const inventory::Inventory& inv) {
  std::string out;
  for (const auto* s : sourcesOf(inv)) out += (out.empty() ? "" : ", ") + s->Server;
  return out;
}

}  // namespace

int runDiff(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::string output;
  commands::CommandLine cl(
      "diff", "OLD NEW -o OUT",
      "Compares two saved scan files (JSON, or JSON compressed with gzip) and writes what\n"
      "was added, removed or changed from OLD to NEW, and which findings are new or\n"
      "resolved. OUT by its name: *.csv one row per changed field, *.json, or *.xlsx.");
  cl.text("o", "the output file", &output);
  if (auto o = cl.parse(args, out, err); o != commands::CommandLine::Outcome::kRun)
    return commands::CommandLine::exitCode(o);
  const auto& inputs = cl.positional();
  if (inputs.size() != 2)
    return cl.usageError(err,
                         fmt::format("name exactly two scan files, OLD and NEW (got {})", inputs.size()));
  if (output.empty()) return cl.usageError(err, "-o is required: where to write");
  auto form = outputForm(output);
  if (!form)
    return cl.usageError(err, fmt::format("-o {}: give a name ending in .csv, .json or .xlsx", output));
  if (auto st = commands::checkOutputFile(output); !st) return commands::failed(err, st.error().message());

  // Reading is most of a diff's time: both files are read at once.
  std::optional<base::Result<inventory::Inventory>> read[2];
  {
    std::jthread second([&] { read[1].emplace(commands::readScanFile(ctx, inputs[1])); });
    read[0].emplace(commands::readScanFile(ctx, inputs[0]));
  }
  std::shared_ptr<const inventory::Inventory> scans[2];
  for (size_t i = 0; i < 2; ++i) {
    if (!*read[i]) return commands::failed(err, read[i]->error().message());
    scans[i] = std::make_shared<const inventory::Inventory>(std::move(**read[i]));
    read[i].reset();
  }
  Comparison c = compareScans(scans[0], scans[1]);

  auto file = commands::OutputFile::create(output);
  if (!file) return commands::failed(err, file.error().message());
  base::Status st = writeOutput(file->sink(), *form, c);
  if (!st) st = base::fail(base::Error::wrap("write " + output, st.error()));
  if (st) st = file->finish();
  if (st) st = file->commit();
  if (!st) return commands::failed(err, st.error().message());
  Counts n = c.counts();
  // Two different estates compare as everything removed and added: say why.
  std::string note;
  if (!sameEstate(*scans[0], *scans[1]))
    note = fmt::format("; note: {} is of {}, {} of {}", inputs[0], serversOf(*scans[0]), inputs[1],
                       serversOf(*scans[1]));
  fmt::print(err, "{} added, {} removed, {} changed; {} new {}, {} resolved; wrote {}{}\n", n.added,
             n.removed, n.changed, n.newFindings, n.newFindings == 1 ? "finding" : "findings",
             n.resolvedFindings, output, note);
  return commands::kExitOk;
}

edition::Command diffCommand() {
  return {"diff", std::string(kDiffSummary),
          [](const base::Context& ctx, edition::Tools&, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err) { return runDiff(ctx, args, out, err); }};
}

}  // namespace km::plus::compare

#include "plus/commands/scan_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/json.hpp"
#include "export/csv.hpp"
#include "export/xlsx.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/commands/gzip.hpp"
#include "plus/commands/output_file.hpp"
#include "stores/files.hpp"

namespace km::plus::commands {
namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The scan file's JSON into `sink`; the writer cannot stop half-way, so after
// a failed write the rest is dropped and the first error kept.
base::Status writeScan(const inventory::Inventory& inv, const exporter::Sink& sink) {
  base::Status status;
  {
    base::JsonWriter j([&](std::string_view b) {
      if (status) status = sink(b);
    });
    inventory::WriteScanFile(inv, j);
  }
  return status;
}

// An error from `fill` returns before commit, so a half-written file is not put under `path`.
base::Status writeFile(const std::string& path,
                       const std::function<base::Status(const exporter::Sink&)>& fill) {
  auto file = OutputFile::create(path);
  if (!file) return base::fail(file.error());
  if (auto st = fill(file->sink()); !st) return base::fail(base::Error::wrap("write " + path, st.error()));
  return file->commit();
}

base::Status writeCsvFolder(const base::Context& ctx, const std::string& folder, const report::Report& rep,
                            const log::Logger& log) {
  // Finished files wait here uncommitted: a cancel or an error at the third of ten views returns
  // before the first commit.
  std::vector<OutputFile> files;
  for (size_t i = 0; i < rep.viewCount(); ++i) {
    const report::View& view = rep.viewAt(i);
    if (auto e = ctx.err()) return base::fail(*e);
    std::string path = folder + "/" + view.ID + ".csv";
    auto file = OutputFile::create(path);
    if (!file) return base::fail(file.error());
    if (auto st = exporter::CSV(file->sink(), view); !st)
      return base::fail(base::Error::wrap("write " + path, st.error()));
    // finish comes before the file joins the list, so its error also shows up while nothing is
    // committed.
    if (auto st = file->finish(); !st) return st;
    log.debug("view written", {{"view", view.ID}, {"rows", view.Rows.size()}});
    files.push_back(std::move(*file));
  }
  for (auto& f : files)
    if (auto st = f.commit(); !st) return st;
  return {};
}

}  // namespace

base::Result<OutputForm> outputForm(const std::string& out) {
  // Endings are tested before the folder, so an existing folder named "x.json" is still taken as a
  // scan file name. The match is case-sensitive.
  if (out.ends_with(".json.gz")) return OutputForm::kGzipScanFile;
  if (out.ends_with(".json")) return OutputForm::kScanFile;
  if (out.ends_with(".xlsx")) return OutputForm::kWorkbook;
  if (isFolder(out)) return OutputForm::kCsvFolder;
  return base::fail(
      fmt::format("-o {}: give a name ending in .json, .json.gz or .xlsx, or an existing folder for one CSV "
                  "file per view",
                  out));
}

base::Status checkOutput(const std::string& out, OutputForm form) {
  return form == OutputForm::kCsvFolder ? checkOutputFolder(out) : checkOutputFile(out);
}

base::Result<inventory::Inventory> readScanFile(const base::Context& ctx, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::fail(stores::sysError("open", path, errno));
  auto src = scanBytes(f, inventory::kMaxScanBytes, base::Error(inventory::errScanTooLarge));
  // The first byte of the JSON text tells a damaged scan file from a file
  // that is none at all (a scan file is one JSON object).
  char first = 0;
  bool unreadable = false;  // reading or inflating failed: that is the reason to give
  auto watched = [&](char* buf, size_t cap) -> base::Result<size_t> {
    auto n = src(buf, cap);
    if (!n) unreadable = true;
    for (size_t i = 0; n && first == 0 && i < *n; ++i)
      if (!std::isspace(static_cast<unsigned char>(buf[i]))) first = buf[i];
    return n;
  };
  auto inv = inventory::Decode(ctx, watched);
  std::fclose(f);
  if (!inv) {
    if (first != '{' && !unreadable)
      return base::fail(base::Error::withCause(
          path + " is not a Kestrelmark scan file (JSON or gzip-compressed JSON)", inv.error()));
    return base::fail(base::Error::wrap(path, inv.error()));
  }
  return inv;
}

base::Status writeOutput(const base::Context& ctx, const std::string& out, OutputForm form,
                         const Exported& what, const log::Logger& log) {
  switch (form) {
    case OutputForm::kScanFile:
      return writeFile(out, [&](const exporter::Sink& sink) { return writeScan(*what.inventory, sink); });
    case OutputForm::kGzipScanFile:
      return writeFile(out, [&](const exporter::Sink& sink) -> base::Status {
        GzipSink gz(sink);
        if (auto st = writeScan(*what.inventory, [&](std::string_view b) { return gz.write(b); }); !st)
          return st;
        // Must follow the last write: gzip ends with a checksum and length that are known only
        // then. A failure here fails the whole file.
        return gz.close();
      });
    case OutputForm::kWorkbook:
      return writeFile(out, [&](const exporter::Sink& sink) { return exporter::XLSX(sink, *what.report); });
    case OutputForm::kCsvFolder:
      return writeCsvFolder(ctx, out, *what.report, log);
  }
  // Reached only by a value outside the enum.
  return base::fail("unknown output form");
}

}  // namespace km::plus::commands

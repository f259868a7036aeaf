#pragma once
// The files the scan and export commands read and write: saved scan files in
// (plain or gzip-compressed JSON), and the output forms chosen by the name of
// OUT: "*.json" the scan file, "*.json.gz" the same compressed, "*.xlsx" the
// workbook of the whole report, an existing folder one CSV per view.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/records.hpp"
#include "log/logger.hpp"
#include "report/model.hpp"

namespace km::plus::commands {

enum class OutputForm { kScanFile, kGzipScanFile, kWorkbook, kCsvFolder };

// The form OUT asks for; the error says which names are understood.
base::Result<OutputForm> outputForm(const std::string& out);
// Whether OUT of that form can be written (checkOutputFile, or
// checkOutputFolder for the CSV folder).
base::Status checkOutput(const std::string& out, OutputForm form);

// A saved scan file, read with the scan reader's budgets (the file, inflated
// when compressed, may not pass the import limit either).
base::Result<inventory::Inventory> readScanFile(const base::Context& ctx, const std::string& path);

struct Exported {
  std::shared_ptr<const inventory::Inventory> inventory;  // as shown: combined when there are several
  std::shared_ptr<const report::Report> report;
};

// Writes OUT in its form. Every file appears under its name only when whole;
// a CSV folder gets its files only once all of them are written.
base::Status writeOutput(const base::Context& ctx, const std::string& out, OutputForm form,
                         const Exported& what, const log::Logger& log);

}  // namespace km::plus::commands

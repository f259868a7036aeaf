#pragma once
// The three downloads: one view as CSV (whole, or the rows and columns a
// reader has on screen), the whole report as a workbook and the shown
// inventory as a scan file.
#include "export/file_name.hpp"
#include "log/logger.hpp"
#include "server/report_state.hpp"
#include "server/router.hpp"

namespace km::server {

// Download names for the exports (shared with the editions in export/).
using exporter::fileName;

class ExportEndpoints {
 public:
  ExportEndpoints(const ReportState& reports, const log::Logger& log) : reports_(reports), log_(log) {}

  void routes(Router& api);

 private:
  const ReportState& reports_;
  const log::Logger& log_;
};

}  // namespace km::server

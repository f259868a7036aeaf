#pragma once
// The print-ready report of a scan as a PDF: summary, changes (while a
// comparison is active), risks, capacity, compliance and appendix, with
// vector bars and embedded fonts. Long lists are cut with "and N more", so
// even the largest estate fits in a few pages.
#include <string>

#include "base/error.hpp"
#include "export/sink.hpp"
#include "plus/pdf/document.hpp"
#include "plus/pdf/pdf_writer.hpp"
#include "report/model.hpp"

namespace km::plus::pdf {

struct ReportOptions {
  Paper paper = Paper::A4;
  const Changes* changes = nullptr;  // the comparison to show, if any
};

// The PDF file of a built report.
base::Result<std::string> reportPdf(const report::Report& report, const ReportOptions& options = {});
// The same, written into a sink.
base::Status writeReportPdf(const report::Report& report, const ReportOptions& options,
                            const exporter::Sink& sink);

// Lays a document out on the writer's pages (exposed for tests).
void layOut(PdfWriter& w, const Document& d);

}  // namespace km::plus::pdf
